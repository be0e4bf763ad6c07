/*
 * Installs a portable runtime when none answers. It downloads a release archive for this platform,
 * checks its SHA-256 against the checksum list published beside it, and unpacks it into a fresh
 * folder. It then tries the executable there, and only after that lets the folder take runtime/'s
 * place and starts the server. The download streams into a .partial file that is renamed to the
 * archive's name only once the whole body has arrived, and a percent is published when the size is
 * known. Candidates are tried in turn; a failed one has its archive removed before the next is
 * tried, and after the last failure the app is told it will open without the runtime.
 */
#include "runtime/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "core/config.h"
#include "core/status.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/http.h"
#include "platform/utf8.h"
#include "runtime/discovery.h"
#include "runtime/locations.h"
#include "runtime/unpack.h"

namespace larkspur {

namespace fs = std::filesystem;

namespace {

// Joined with kReleaseArchive, this gives the URL of the single built-in candidate; the checksum
// list is looked up in the same folder.
constexpr const char* kReleaseFolder = "https://github.com/ollama/ollama/releases/latest/download/";
// A macOS binary cannot run elsewhere: other systems take the same release's
// Linux archive for their CPU.
#if defined(__APPLE__)
constexpr const char* kReleaseArchive = "ollama-darwin.tgz";
#elif defined(__aarch64__)
constexpr const char* kReleaseArchive = "ollama-linux-arm64.tar.zst";
#else
constexpr const char* kReleaseArchive = "ollama-linux-amd64.tar.zst";
#endif

// The checksum list that each release publishes beside its archives.
constexpr const char* kChecksumList = "sha256sum.txt";
// The read size for both the hashing loop and the download stream.
constexpr size_t kReadBuffer = 64 * 1024;

// Settings shared by the archive download and the checksum list request.
HttpOptions download_client() {
  HttpOptions options;
  options.user_agent = "Moorland-VDR portable-ollama";
  options.connect_limit = std::chrono::seconds(30);
  // The release site sends the archive on to its storage host.
  options.redirects = Redirects::HttpsOnly;
  // Per read: only a connection silent this long is cut; the whole has no limit.
  options.idle_limit = std::chrono::seconds(21600);
  return options;
}

// Keeps everything after the last '/'; with no '/' at all, npos + 1 wraps to 0 and the whole text
// is kept.
std::string file_name_of_url(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// The hex digest that the release's checksum list gives for `name`.
Result<std::string> listed_sha256(const std::string& archive_url, const std::string& name) {
  // For ".../download/ollama-linux-amd64.tar.zst" the list is ".../download/sha256sum.txt".
  const std::string list_url = archive_url.substr(0, archive_url.rfind('/') + 1) + kChecksumList;
  Result<HttpResponse> list = http_get(list_url, download_client());
  if (!list) return fail("suma " + std::string(kChecksumList) + " no disponible: " + list.error());
  std::string_view body = list->body;
  // Lines are scanned in order and the first whose name matches wins; a line with no gap, or no
  // name after the gap, is skipped.
  while (!body.empty()) {
    const size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    // Lists with CRLF line ends are read the same as lists with LF ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    // "<hex>  <name>", or "<hex> *<name>" for a list made in binary mode.
    const size_t name_start = line.find_first_not_of(" \t*", gap);
    if (name_start == std::string_view::npos) continue;
    std::string_view listed = line.substr(name_start);
    // A name written as "./ollama-darwin.tgz" matches "ollama-darwin.tgz".
    if (listed.starts_with("./")) listed.remove_prefix(2);
    // The digest is everything before the first space or tab; its form is not checked here, and a
    // wrong one simply fails to match in same_hex.
    if (listed == name) return std::string(line.substr(0, gap));
  }
  return fail(std::string(kChecksumList) + " no lista " + name);
}

// Reads the file through open_regular_file in kReadBuffer pieces and returns the hex of its
// SHA-256; an interrupted read is retried, and any other read error ends in a failure.
Result<std::string> file_sha256(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 no disponible");
  Result<int> fd = open_regular_file(path, O_RDONLY);
  if (!fd) return fail("no se pudo abrir " + fd.error());
  std::string buffer(kReadBuffer, '\0');
  ssize_t got = 0;
  while ((got = ::read(*fd, buffer.data(), buffer.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
  }
  // errno is saved before close, because close could change it.
  const int error = errno;
  ::close(*fd);
  if (got < 0) return fail("lectura de " + path_text(path) + " fallida: " + errno_text(error));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_text(std::span<const unsigned char>(digest, length));
}

// Digits agree when they are equal after A-F are lowered, so upper- and lower-case hex digests
// compare equal.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Nothing unverified is unpacked: the archive must match the release's list.
Status verify_archive(const DownloadCandidate& candidate, const fs::path& archive) {
  // The name looked up in the list is the last part of the URL, not candidate.file_name.
  const std::string name = file_name_of_url(candidate.url);
  Result<std::string> expected = listed_sha256(candidate.url, name);
  if (!expected) return fail(expected.error());
  Result<std::string> actual = file_sha256(archive);
  if (!actual) return fail("sha256 no calculable para " + name + ": " + actual.error());
  if (!same_hex(*actual, *expected)) return fail("sha256 no coincide para " + name);
  return {};
}

// Owners and mode bits never come from the archive, also when the launcher
// runs as root (tar's default then is to take them).
constexpr const char* kTarOwnFiles[] = {"--no-same-owner", "--no-same-permissions"};

// The owner and mode options always come first, ahead of the caller's arguments.
SpawnOptions tar_command(std::vector<std::string> args) {
  SpawnOptions command;
  command.program = "tar";
  command.args.assign(std::begin(kTarOwnFiles), std::end(kTarOwnFiles));
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

// Unpacks into the folder's tree, checks what came out and tries the
// executable there; only then does the tree take runtime/'s place. Gives the
// executable's path below runtime/.
Result<fs::path> unpack_into(const fs::path& archive, const UnpackFolder& folder) {
  // Each check runs only if the previous one passed, and runtime/ is touched only by
  // place_runtime, the last step, so any earlier failure leaves the installed runtime as it was.
  if (Status extracted = extract_archive(archive, folder.tree); !extracted) return fail(extracted.error());
  if (Status checked = check_unpacked(folder); !checked) return fail(checked.error());
  std::optional<fs::path> executable = find_ollama_in(folder.tree);
  if (!executable) return fail("el archivo no contiene el binario ollama");
  // The executable must resolve inside the unpacked tree, so a link in the archive cannot point
  // the probe at a program elsewhere.
  if (Status prepared = prepare_found_executable(*executable, folder.tree); !prepared) return fail(prepared.error());
  if (!probe_version(executable->native())) return fail("binario extraido no ejecuta: " + path_text(*executable));
  if (Status placed = place_runtime(folder); !placed) return fail(placed.error());
  // The path moves with the tree: tree/bin/ollama becomes runtime_dir()/bin/ollama.
  return runtime_dir() / executable->lexically_relative(folder.tree);
}

// The unpack folder goes in every case: after a failure with what was
// unpacked, after a success with the old runtime/. One that a crash left is
// removed by a later start (remove_abandoned_unpacks).
Result<fs::path> unpack_runtime(const fs::path& archive) {
  Result<UnpackFolder> folder = make_unpack_folder();
  if (!folder) return fail(folder.error());
  log_line("Extrayendo " + path_text(archive) + " -> " + path_text(folder->tree));
  Result<fs::path> executable = unpack_into(archive, *folder);
  std::error_code ec;
  // Removed whether unpack_into failed or succeeded; an error while removing is ignored.
  fs::remove_all(folder->path, ec);
  return executable;
}

}  // namespace

// A leading '+' is allowed. Any other character, a missing number or a value past 2^64 - 1 gives
// 0, which the download reads as an unknown size: "+1024" gives 1024, and "12 " gives 0.
uint64_t parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// done is capped at total so the result stays within 0..100, and the product is formed in 128 bits
// so done * 100 cannot overflow. total must not be 0, which download_archive ensures by checking
// size > 0; done 50 with total 200 gives 25.
int32_t percent_of(uint64_t done, uint64_t total) {
  __extension__ using Wide = unsigned __int128;
  const uint64_t part = done < total ? done : total;
  return static_cast<int32_t>(static_cast<Wide>(part) * 100 / total);
}

std::vector<DownloadCandidate> built_in_candidates() {
  return {{std::string(kReleaseFolder) + kReleaseArchive, kReleaseArchive}};
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen), and the caller adds the outer
// quotes, so a'b is written as 'a'\''b'.
std::string shell_single_quote(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// Standard input is inherited and output is discarded; a failure to spawn and a non-zero exit give
// different messages.
Status run_extractor(const SpawnOptions& command) {
  SpawnOptions quiet = command;
  quiet.in = StreamMode::Inherit;
  quiet.out = StreamMode::Null;
  quiet.err = StreamMode::Null;
  Result<ExitStatus> status = run_and_wait(quiet);
  if (!status) return fail("no se pudo extraer: " + status.error());
  if (!status->success()) return fail("extractor salio con " + status->describe());
  return {};
}

Status extract_archive(const fs::path& archive, const fs::path& destination) {
  // The suffix test uses the lowered name, so "X.TAR.ZST" is taken as .tar.zst.
  const std::string name = ascii_lower(path_text(archive.filename()));
  const std::string a = path_text(archive);
  const std::string d = path_text(destination);
  if (name.ends_with(".zip")) {
    // Zip goes through tar directly rather than run_extractor, and any failure is reported as a
    // missing zip extractor.
    Result<ExitStatus> status = run_and_wait(tar_command({"-xf", a, "-C", d}));
    if (!status || !status->success()) return fail("no hay extractor zip");
    return {};
  }
  if (name.ends_with(".tar.zst") || name.ends_with(".tzst")) {
    // When tar cannot read zstd itself, the archive is piped through zstd under sh, with both
    // paths single-quoted so that spaces or quotes in them stay one word.
    if (run_extractor(tar_command({"--zstd", "-xf", a, "-C", d}))) return {};
    SpawnOptions pipeline;
    pipeline.program = "sh";
    pipeline.args = {"-c", "zstd -dc '" + shell_single_quote(a) + "' | tar " + kTarOwnFiles[0] + " " +
                               kTarOwnFiles[1] + " -xf - -C '" + shell_single_quote(d) + "'"};
    return run_extractor(pipeline);
  }
  if (name.ends_with(".tgz") || name.ends_with(".tar.gz")) return run_extractor(tar_command({"-xzf", a, "-C", d}));
  if (name.ends_with(".tar")) return run_extractor(tar_command({"-xf", a, "-C", d}));
  return fail("formato de archivo no soportado: " + name);
}

Status download_archive(App& app, const std::string& url, const fs::path& archive) {
  // ollama-linux-amd64.tar.zst is written first as ollama-linux-amd64.tar.partial, so a cut
  // download never sits under the archive's name.
  const fs::path partial = fs::path(archive).replace_extension("partial");
  uint64_t size = 0;
  uint64_t done = 0;
  int32_t last_percent = -1;
  int fd = -1;
  bool head_seen = false;
  // Set only by the callbacks' own failures, so their message wins over the transport's report of
  // the aborted transfer.
  std::optional<std::string> own_failure;

  HttpStream stream;
  stream.buffer_size = kReadBuffer;
  stream.on_head = [&](const HttpResponse& head) -> Status {
    head_seen = true;
    const std::string* length = head.header("Content-Length");
    // With no Content-Length, or one that cannot be read, the size stays 0 and no percent is
    // published.
    size = length != nullptr ? parse_content_length(*length) : 0;
    Result<int> opened = open_regular_file(partial, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) {
      own_failure = "no se pudo crear descarga: " + opened.error();
      return fail(*own_failure);
    }
    fd = *opened;
    return {};
  };
  stream.on_chunk = [&](std::string_view chunk) -> Status {
    if (Status written = write_all(fd, chunk); !written) {
      own_failure = "escritura descarga: " + written.error();
      return fail(*own_failure);
    }
    done += chunk.size();
    if (size > 0) {
      const int32_t percent = percent_of(done, size);
      // A status update is sent only when the whole percent changes, so there are at most 101 per
      // download.
      if (percent != last_percent) {
        last_percent = percent;
        publish_phase(app, "downloading", "Descargando el motor local - " + std::to_string(percent) + "%", percent);
      }
    }
    return {};
  };

  Result<HttpResponse> answer = http_get_stream(url, download_client(), stream);
  if (fd >= 0) ::close(fd);
  if (own_failure) return fail(*own_failure);
  // head_seen separates a failure while reading the body from a request that never got a reply.
  if (!answer) return fail((head_seen ? "lectura descarga: " : "descarga Ollama: ") + answer.error());
  std::error_code ec;
  fs::rename(partial, archive, ec);
  if (ec) return fail("no se pudo finalizar descarga: " + ec.message());
  return {};
}

void install_portable_ollama(App& app) { install_portable_ollama(app, built_in_candidates()); }

// When every candidate fails, only the last candidate's error is logged.
void install_portable_ollama(App& app, const std::vector<DownloadCandidate>& candidates) {
  publish_phase(app, "downloading", "El modelo no está listo. Descargando el motor...", -1);
  std::error_code ec;
  fs::create_directories(download_dir(), ec);
  std::string last_error;
  for (const DownloadCandidate& candidate : candidates) {
    publish_phase(app, "downloading", "Descargando el motor local...", -1);
    const fs::path archive = download_dir() / candidate.file_name;
    fs::create_directories(archive.parent_path(), ec);
    log_line("Descargando " + candidate.url);
    Status downloaded = download_archive(app, candidate.url, archive);
    if (downloaded) downloaded = verify_archive(candidate, archive);
    if (!downloaded) {
      last_error = downloaded.error();
      // An archive that failed to download or verify is removed before the next try.
      fs::remove(archive, ec);
      continue;
    }
    publish_phase(app, "ollama", "Extrayendo el motor local...", -1);
    Result<fs::path> executable = unpack_runtime(archive);
    if (!executable) {
      last_error = executable.error();
      // unpack_runtime has already removed its folder, so the next candidate is tried.
      continue;
    }
    fs::remove(archive, ec);
    log_line("Ollama portable listo: " + path_text(*executable));
    // The server is started from its new place below runtime/.
    start_ollama(app, *executable);
    return;
  }
  log_line("No se pudo instalar Ollama portable: " + last_error);
  publish_phase(app, "warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1);
}

}  // namespace larkspur
