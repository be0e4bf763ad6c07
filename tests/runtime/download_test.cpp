/*
 * Tests how the launcher fetches and installs a portable runtime: the HTTP download with its
 * progress events, the table that picks a tar invocation by archive suffix, the check against a
 * release's sha256sum.txt, and the unpack into a per-process folder that is vetted before it takes
 * runtime/'s place. The fixtures build on RuntimeTest in layers. DownloadTest adds a RawServer and
 * the archive paths, ExtractTest puts a recording tar first on PATH, InstallTest publishes release
 * folders and resets ollama_dir(), and HostileTest packs crafted ustar entries with zstd. Most
 * cases are row tables run in a loop, and each row clears the folders it inspects so rows cannot
 * leak into one another.
 */
#include "runtime/download.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "main/run_events.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "runtime/discovery.h"
#include "runtime/locations.h"
#include "runtime/runtime_support.h"
#include "runtime/unpack.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/standin_backend.h"
#include "support/ustar.h"
#include "support/waits.h"

namespace larkspur::testing {
namespace {

// The digest as coreutils' sha256sum gives it, so that the check is measured
// against a tool of its own and not against the launcher's code.
std::string sha256_hex(const std::string& bytes) {
  // mkstemp replaces the trailing XXXXXX in place, so it needs the writable buffer that data()
  // gives on a non-const string.
  std::string name = (fs::temp_directory_path() / "larkspur-digest-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  // ADD_FAILURE is non-fatal, so the caller still gets a string back and its own comparison then
  // fails.
  if (fd < 0 || !write_all(fd, bytes)) ADD_FAILURE() << "cannot stage the bytes to digest";
  ::close(fd);
  std::string out;
  // sha256sum prints the 64 hex digits, two spaces and the file name, all captured in out.
  Result<ExitStatus> done = run_and_wait(command("sha256sum", {name}), &out);
  ::unlink(name.c_str());
  // Fewer than 64 characters of output cannot hold a full digest.
  if (!done || !done->success() || out.size() < 64) ADD_FAILURE() << "sha256sum failed: " << out;
  // Only the digest is kept, so the tests can pair it with whatever name they write into a
  // checksum list.
  return out.substr(0, 64);
}

// std::system runs the text through /bin/sh and returns the wait status, so 0 means the command
// exited with 0.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Gives each download case a local RawServer and the two files download_archive deals with inside
// download_dir().
class DownloadTest : public RuntimeTest {
 protected:
  // On success the rows expect this file at full size. On failure they expect it to be absent.
  fs::path archive() { return download_dir() / "runtime.tgz"; }
  // The in-progress file. It is gone after a success and keeps what arrived when a transfer is
  // cut.
  fs::path partial() { return download_dir() / "runtime.partial"; }

  // Builds an archive of `kind` ("tgz", "tar.zst", "tar") from the files given.
  std::string make_archive(const std::string& kind, const std::vector<std::pair<std::string, fs::path>>& files) {
    const fs::path stage = home.path() / "stage";
    // Clearing the stage first keeps files from an earlier call out of this archive.
    fs::remove_all(stage);
    fs::create_directories(stage);
    for (const auto& [name, source] : files) {
      fs::create_directories((stage / name).parent_path());
      fs::copy_file(source, stage / name);
    }
    const fs::path out = home.path() / ("built." + kind);
    // For example "tar.zst" gives "--zstd -cf", and any kind other than the two named ones gives a
    // plain "-cf".
    const std::string flags = kind == "tgz" ? "-czf" : kind == "tar.zst" ? "--zstd -cf" : "-cf";
    // Packing "." from inside stage gives entries such as ./bin/ollama. The paths sit in single
    // quotes so a space in them survives the shell.
    EXPECT_EQ(run_shell("tar " + flags + " '" + out.native() + "' -C '" + stage.native() + "' ."), 0);
    // The output is named by kind, so a later call with the same kind overwrites it.
    return read_file(out);
  }

  // Collects every published progress event since the test began. It checks that each one's text
  // ends with its own percent, so percent 42 must read "... - 42%".
  std::vector<int> progress_percents() {
    std::vector<int> percents;
    for (const Published& p : published()) {
      if (p.message.starts_with("Descargando el motor local - ")) {
        EXPECT_EQ(p.phase, "downloading");
        EXPECT_EQ(p.message, "Descargando el motor local - " + std::to_string(p.percent) + "%");
        percents.push_back(p.percent);
      }
    }
    return percents;
  }

  RawServer server;
};

// The rows pin down three things. Results round down (999/1000 gives 99, 1/3 gives 33). Results
// clamp at 100 (3000/1000). Nothing overflows near UINT64_MAX, where done*100 would not fit in 64
// bits, and UINT64_MAX/2 over UINT64_MAX gives 49 because that ratio is just under one half.
TEST(PercentOf, Rule) {
  const struct {
    uint64_t done, total;
    int32_t expected;
  } rows[] = {{0, 1000, 0},          {500, 1000, 50},       {999, 1000, 99},
              {1000, 1000, 100},     {3000, 1000, 100},     {UINT64_MAX, UINT64_MAX, 100},
              {UINT64_MAX / 2, UINT64_MAX, 49}, {1, 3, 33}};
  for (const auto& row : rows) EXPECT_EQ(percent_of(row.done, row.total), row.expected) << row.done << "/" << row.total;
}

// Only digits, with at most one leading plus, are read. Empty text, a lone or doubled sign, a
// minus, whitespace and trailing letters all give 0. 18446744073709551615 is exactly UINT64_MAX,
// and one more than that overflows, which also gives 0.
TEST(ParseContentLength, Forms) {
  const std::pair<std::string_view, uint64_t> rows[] = {
      {"1000", 1000}, {"+1000", 1000}, {"0", 0},  {"abc", 0},  {"-5", 0}, {"", 0}, {"+", 0}, {"++1", 0},
      {"12a", 0},     {" 12", 0},      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}};
  for (auto [text, expected] : rows) EXPECT_EQ(parse_content_length(text), expected) << text;
}

TEST_F(DownloadTest, ProgressAndOutcomes) {
  const std::string body(300000, 'x');
  server.route_body("/sized", body);
  // Served without a length, so the client cannot work out a percent and the row expects no
  // progress events.
  server.route_body("/unsized", body, std::nullopt, false);
  server.route_body("/plus", std::string(1000, 'p'), "+1000");
  server.route_body("/abc", std::string(1000, 'a'), "abc");
  server.route_body("/negative", std::string(1000, 'n'), "-5");
  // Sends 3000 bytes under a declared length of 1000. The row expects success without checking the
  // size.
  server.route_body("/longer", std::string(3000, 'l'), "1000");
  const std::string cut_head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n";
  // The second member is how many raw bytes go out before the connection closes. Here that is the
  // head plus 100000 of the 300000 body bytes, which is the partial size the row expects.
  server.route("/cut", {cut_head + body, cut_head.size() + 100000});
  // Only the head goes out, so the body read fails at once with an empty partial file.
  server.route("/cut-after-head", {cut_head + body, cut_head.size()});

  struct Row {
    std::string path;
    bool ok;
    std::string error_prefix;
    bool progress;              // percents published, ending at 100
    // nullopt means the size is not checked for that row.
    std::optional<size_t> archive_size;
    std::optional<size_t> partial_size;
  } rows[] = {
      {"/sized", true, "", true, 300000, std::nullopt},
      {"/unsized", true, "", false, 300000, std::nullopt},
      {"/plus", true, "", true, 1000, std::nullopt},
      // The HTTP client itself refuses an answer whose length is no number.
      {"/abc", false, "descarga Ollama: ", false, std::nullopt, std::nullopt},
      {"/negative", false, "descarga Ollama: ", false, std::nullopt, std::nullopt},
      {"/longer", true, "", true, std::nullopt, std::nullopt},
      {"/missing", false, "descarga Ollama: HTTP status 404 Not Found for url (", false, std::nullopt, std::nullopt},
      {"/cut", false, "lectura descarga: ", false, std::nullopt, 100000},
      // The answer had begun: the read failed, and the empty partial file stays.
      {"/cut-after-head", false, "lectura descarga: ", false, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // A fresh download_dir() per row keeps a previous row's archive or partial file from counting.
    fs::remove_all(download_dir());
    fs::create_directories(download_dir());
    const size_t before = published().size();
    Status result = download_archive(app, server.url(row.path), archive());
    EXPECT_EQ(result.ok(), row.ok) << (result.ok() ? "" : result.error());
    if (!row.ok) {
      EXPECT_TRUE(result.error().starts_with(row.error_prefix)) << result.error();
    }

    std::vector<int> percents = progress_percents();
    // before counts every event published so far, and the earlier progress events are among them.
    // Erasing that many from the front therefore drops at least all of those earlier ones.
    percents.erase(percents.begin(), percents.begin() + static_cast<long>(std::min(before, percents.size())));
    if (row.progress) {
      ASSERT_FALSE(percents.empty());
      EXPECT_EQ(percents.back(), 100);
      // Percents run strictly upward from at most 0 to 100, so there can be no more than 101 of
      // them, one per value.
      EXPECT_LE(percents.size(), 101u);
      for (size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
    } else if (row.path != "/cut") {
      EXPECT_TRUE(percents.empty());
    }
    if (row.archive_size) {
      EXPECT_EQ(fs::file_size(archive()), *row.archive_size);
      EXPECT_FALSE(fs::exists(partial()));
    }
    if (!row.ok) {
      EXPECT_FALSE(fs::exists(archive()));
    }
    // A 404 ends the download before any partial file is created.
    if (row.path == "/missing") {
      EXPECT_FALSE(fs::exists(partial()));
    }
    if (row.partial_size) {
      // What arrived before the cut stays in the partial file.
      ASSERT_TRUE(fs::exists(partial()));
      EXPECT_EQ(fs::file_size(partial()), *row.partial_size);
    }
  }
  // Every request from every row, failed ones included, must carry the fixed User-Agent header.
  for (const std::string& request : server.requests()) {
    EXPECT_TRUE(contains(request, "\r\nUser-Agent: Moorland-VDR portable-ollama")) << request;
  }
}

TEST_F(DownloadTest, SpecialFileAtThePartialPathFailsTheDownload) {
  server.route_body("/sized", std::string(1000, 'x'));
  // Each kind of non-regular file at the partial path must stop the download rather than be
  // written through or replaced.
  for (SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Directory, SpecialFile::Socket}) {
    SCOPED_TRACE(describe(kind));
    fs::remove_all(download_dir());
    ASSERT_TRUE(make_special_file(partial(), kind));
    Status result = download_archive(app, server.url("/sized"), archive());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no se pudo crear descarga: " + partial().string() + ": not a regular file");
    // The special file is left as it was. No regular file takes its place.
    EXPECT_FALSE(fs::is_regular_file(partial()));
    EXPECT_FALSE(fs::exists(archive()));
  }
}

// The release site may send the archive on, but only over https.
TEST_F(DownloadTest, RedirectOverPlainHttpIsRefused) {
  server.route_body("/sized", std::string(1000, 'x'));
  // The relative Location resolves against the same plain-http server, so the client sees an http
  // target and refuses to follow it.
  server.route("/moved", {"HTTP/1.1 302 Found\r\nLocation: /sized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt});
  Status result = download_archive(app, server.url("/moved"), archive());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "descarga Ollama: redirect to " + server.url("/sized") + " refused (not https) for url (" +
                                server.url("/moved") + ")");
  EXPECT_FALSE(fs::exists(archive()));
  const std::vector<std::string> requests = server.requests();
  // A single request shows that the redirect target was never fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /moved ")) << requests[0];
}

// ---- the extractor table --------------------------------------------------

class ExtractTest : public DownloadTest {
 protected:
  ExtractTest() {
    fs::create_directories(path_dir());
    // A tar that records its arguments, one per line, and does what FAKE_TAR says.
    write_file(path_dir() / "tar",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TAR_ARGS\"\n"
               "case \"$FAKE_TAR\" in\n"
               "  fail) exit 2;;\n  signal) kill -9 $$;;\n"
               "  noisy) head -c 1048576 /dev/zero >&2; exit 0;;\n  *) exit 0;;\nesac\n");
    ::setenv("TAR_ARGS", args_file().c_str(), 1);
    // path_dir() comes first, so this script is the tar that extract_archive finds.
    set_path(path_dir().native() + ":/usr/bin:/bin");
  }
  // Clears both variables so later tests do not run under a fake mode.
  ~ExtractTest() override {
    ::unsetenv("TAR_ARGS");
    ::unsetenv("FAKE_TAR");
  }
  fs::path args_file() { return home.path() / "tar.args"; }
};

// The extractor is picked from the file suffix without regard to case, as OLLAMA-DARWIN.TGZ shows.
// The unsupported-format message gives the name lowercased.
TEST_F(ExtractTest, TableOfKinds) {
  const fs::path dest = home.path() / "dest";
  struct Row {
    std::string name;
    std::string fake;
    // Expected tar arguments: A and D for the two paths, O for the options
    // that keep the archive's owners and modes out.
    std::string args;
    std::string error;
  } rows[] = {
      {"r.zip", "", "O -xf A -C D", ""},
      {"r.zip", "fail", "O -xf A -C D", "no hay extractor zip"},
      {"OLLAMA-DARWIN.TGZ", "", "O -xzf A -C D", ""},
      {"r.tar.gz", "", "O -xzf A -C D", ""},
      {"r.tar", "", "O -xf A -C D", ""},
      {"r.tzst", "", "O --zstd -xf A -C D", ""},
      // The pipeline's tar, after the first run failed.
      {"r.tzst", "fail", "O -xf - -C D", "extractor salio con exit status: 2"},
      {"r.tgz", "fail", "O -xzf A -C D", "extractor salio con exit status: 2"},
      {"r.tar", "signal", "O -xf A -C D", "extractor salio con signal: 9 (SIGKILL)"},
      {"r.tgz", "noisy", "O -xzf A -C D", ""},
      {"runtime.gz", "", "", "formato de archivo no soportado: runtime.gz"},
      {"Runtime.ZST", "", "", "formato de archivo no soportado: runtime.zst"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.fake);
    // Removes the last row's record, so a row that starts no tar is compared against nothing.
    fs::remove(args_file());
    ::setenv("FAKE_TAR", row.fake.c_str(), 1);
    // The archive does not exist on disk. The fake tar never opens it, so only the argument list
    // matters.
    const fs::path a = home.path() / row.name;
    Status result = extract_archive(a, dest);
    EXPECT_EQ(result.ok(), row.error.empty());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), row.error);
    }
    std::string expected;
    if (!row.args.empty()) {
      std::istringstream words(row.args);
      // For example "O -xzf A -C D" expands to the lines --no-same-owner, --no-same-permissions,
      // -xzf, the archive path, -C and the destination path.
      for (std::string w; words >> w;) {
        expected += w == "A"   ? a.native() + "\n"
                    : w == "D" ? dest.native() + "\n"
                    : w == "O" ? "--no-same-owner\n--no-same-permissions\n"
                               : w + "\n";
      }
    }
    EXPECT_EQ(read_file(args_file()), expected);
  }
}

TEST_F(ExtractTest, ExtractorThatCannotStart) {
  // A PATH holding no tar makes the spawn itself fail.
  set_path((home.path() / "empty").native());
  Status result = extract_archive(home.path() / "r.tgz", home.path() / "dest");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("no se pudo extraer: ")) << result.error();
  // The zip path reports its own fixed message even when no tar can start.
  EXPECT_EQ(extract_archive(home.path() / "r.zip", home.path() / "dest").error(), "no hay extractor zip");
}

// Uses the system tar on real archives. The last zstd row wraps tar so that any --zstd call exits
// 64, which forces the fallback pipeline to produce the file.
TEST_F(DownloadTest, RealArchivesAndTheZstdPipeline) {
  const std::vector<std::pair<std::string, fs::path>> files = {{"bin/ollama", standin_runtime_path()}};
  const std::string expected = read_file(standin_runtime_path());
  struct Row {
    std::string kind;
    bool tar_without_zstd;
  } rows[] = {{"tgz", false}, {"tar.zst", false}, {"tar.zst", true}, {"tar", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + (row.tar_without_zstd ? " without zstd in tar" : ""));
    const std::string bytes = make_archive(row.kind, files);
    // Both paths hold a single quote and a space.
    const fs::path folder = home.path() / "it's here";
    const fs::path a = folder / ("runtime." + row.kind);
    const fs::path dest = folder / "dest 'x'";
    // Starting from an empty folder means a file from the previous row cannot satisfy this row's
    // check.
    fs::remove_all(folder);
    write_file(a, bytes);
    fs::create_directories(dest);
    if (row.tar_without_zstd) {
      fs::create_directories(path_dir());
      write_file(path_dir() / "tar",
                 "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --zstd ] && exit 64; done\nexec /bin/tar \"$@\"\n");
      set_path(path_dir().native() + ":/usr/bin:/bin");
    }
    Status result = extract_archive(a, dest);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(dest / "bin" / "ollama"), expected);
  }
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen), and other text is left alone.
TEST(ShellSingleQuote, StandsForTheTextInsideQuotes) {
  EXPECT_EQ(shell_single_quote("a'b"), "a'\\''b");
  EXPECT_EQ(shell_single_quote("plain"), "plain");
  // A folder of the case's own: a fixed name in /tmp may belong to another user or run.
  TempHome folder;
  for (std::string text : {"it's", "''", "$HOME `x` \"q\" \\n", "a'b'c", " ' "}) {
    const std::string out_file = (folder.path() / "quoted.txt").string();
    // The quoted result goes back between single quotes in a real sh command. printf %s must then
    // print the text byte for byte, with $, backticks and backslashes kept literal.
    const std::string command = "printf %s '" + shell_single_quote(text) + "' > " + out_file;
    SpawnOptions sh{"sh", {"-c", command}, {}};
    ASSERT_TRUE(run_and_wait(sh).ok());
    EXPECT_EQ(read_file(out_file), text);
  }
}

// ---- the whole install, with the release's checksum list ----------------

class InstallTest : public DownloadTest {
 protected:
  // path_dir() leads PATH but starts empty, so the system tar is used unless a test plants one
  // there.
  InstallTest() {
    fs::create_directories(path_dir());
    set_path(path_dir().native() + ":/usr/bin:/bin");
  }

  // With no list, sha256sum.txt is not routed and the server answers 404, as the /nolist/ row's
  // error shows.
  void publish_release(const std::string& folder, const std::string& name, const std::string& bytes,
                       std::optional<std::string> list) {
    server.route_body(folder + name, bytes);
    if (list) server.route_body(folder + "sha256sum.txt", *list);
  }
  // A candidate is the URL to fetch plus the file name that the checksum list and the extractor
  // table look up.
  DownloadCandidate candidate(const std::string& folder, const std::string& name) {
    return {server.url(folder + name), name};
  }
  // The marker in runtime/ shows that a failed install leaves runtime/ untouched and that a
  // successful one replaces it whole.
  void reset() {
    fs::remove_all(ollama_dir());
    fs::remove(data_dir() / "logs" / "ollama.log");
    write_file(runtime_dir() / "marker", "old");
  }
  // Where this process unpacks, in a folder of its own beside runtime/.
  fs::path own_unpack_tree() {
    const ProcessIdentity self = own_identity().value();
    return ollama_dir() / ("runtime.unpack-" + std::to_string(self.pid) + "-" + std::to_string(self.start)) / "runtime";
  }
  // The names in ollama/.
  std::set<std::string> ollama_entries() {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code form yields an empty set when ollama_dir() is missing instead of throwing.
    for (const auto& entry : fs::directory_iterator(ollama_dir(), ec)) names.insert(entry.path().filename());
    return names;
  }
};

TEST_F(InstallTest, VerifiedArchiveIsUnpackedAndStarted) {
  const std::string good = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  // With its checksum list missing, the first candidate fails and the install moves on to the
  // second.
  publish_release("/first/", "runtime.tgz", "", std::nullopt);  // the list is missing: next candidate
  publish_release("/rel/", "runtime.tgz", good,
                  "0000  other.tgz\n" + sha256_hex(good) + "  ./runtime.tgz\n");
  reset();
  // A broken runtime/ from before: the new one takes its place whole.
  write_file(runtime_dir() / "ollama", "#!/bin/sh\nexit 1\n");
  install_portable_ollama(app, {candidate("/first/", "runtime.tgz"), candidate("/rel/", "runtime.tgz")});

  const fs::path exe = runtime_dir() / "bin" / "ollama";
  EXPECT_TRUE(logged("Descargando " + server.url("/first/runtime.tgz")));
  EXPECT_TRUE(logged("Descargando " + server.url("/rel/runtime.tgz")));
  // Extraction goes into the per-process unpack tree, never straight into runtime/.
  EXPECT_TRUE(logged("Extrayendo " + archive().native() + " -> " + own_unpack_tree().native()));
  EXPECT_TRUE(logged("Ollama portable listo: " + exe.native()));
  EXPECT_FALSE(contains(launcher_log(), "No se pudo instalar"));
  EXPECT_TRUE(recorded_pid());
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(runtime_dir() / "marker"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "ollama"));
  EXPECT_EQ(read_file(exe), read_file(standin_runtime_path()));
  // Only these three names remain, so the unpack folder was removed after its tree moved to
  // runtime/.
  EXPECT_EQ(ollama_entries(), (std::set<std::string>{"download", "models", "runtime"}));

  std::vector<Published> seen = published();
  std::erase_if(seen, [](const Published& p) { return p.message.starts_with("Descargando el motor local - "); });
  // "Descargando el motor local..." appears once for each candidate tried, here two.
  EXPECT_EQ(seen, (std::vector<Published>{{"downloading", "El modelo no está listo. Descargando el motor...", -1},
                                          {"downloading", "Descargando el motor local...", -1},
                                          {"downloading", "Descargando el motor local...", -1},
                                          {"ollama", "Extrayendo el motor local...", -1},
                                          {"ollama", "Iniciando el motor local...", -1}}));
  EXPECT_EQ(progress_percents().back(), 100);
}

// Each failing candidate leaves runtime/ as it was, no models folder, no unpack folder and no
// recorded pid.
TEST_F(InstallTest, FailuresOfACandidate) {
  const std::string good = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  // The archive holds only a README, so no executable can be found in it.
  const std::string empty = make_archive("tgz", {{"README", standin_runtime_path()}});
  write_file(home.path() / "broken" / "ollama", "#!/bin/sh\nexit 1\n");
  // Here ollama sits at the top level rather than in bin/. It is still found and tried, and it
  // fails to run.
  const std::string broken = make_archive("tgz", {{"ollama", home.path() / "broken" / "ollama"}});
  const std::string good_sum = sha256_hex(good) + "  runtime.tgz\n";

  // Sixty-four 'a's form a digest of the right shape that does not match.
  publish_release("/wrong/", "runtime.tgz", good, std::string(64, 'a') + "  runtime.tgz\n");
  publish_release("/nolist/", "runtime.tgz", good, std::nullopt);
  // A digest under a different name, a malformed line and a blank line do not count as an entry
  // for runtime.tgz.
  publish_release("/noentry/", "runtime.tgz", good, sha256_hex(good) + "  runtime.tgz.sig\nnot a line\n\n");
  publish_release("/empty/", "runtime.tgz", empty, sha256_hex(empty) + "  runtime.tgz\n");
  publish_release("/broken/", "runtime.tgz", broken, sha256_hex(broken) + "  runtime.tgz\n");
  // Good bytes under a .gz name pass the checksum and then fail in the extractor table.
  publish_release("/gz/", "runtime.gz", good, sha256_hex(good) + "  runtime.gz\n");

  struct Row {
    std::string folder;
    std::string name;
    std::string error;
    // Failures of the checksum remove the download. Failures after it, in the unpack, keep the
    // archive.
    bool archive_left;  // it got as far as the unpack
  } rows[] = {
      {"/wrong/", "runtime.tgz", "sha256 no coincide para runtime.tgz", false},
      {"/nolist/", "runtime.tgz",
       "suma sha256sum.txt no disponible: HTTP status 404 Not Found for url (" + server.url("/nolist/sha256sum.txt") + ")",
       false},
      {"/noentry/", "runtime.tgz", "sha256sum.txt no lista runtime.tgz", false},
      {"/missing/", "runtime.tgz",
       "descarga Ollama: HTTP status 404 Not Found for url (" + server.url("/missing/runtime.tgz") + ")", false},
      {"/empty/", "runtime.tgz", "el archivo no contiene el binario ollama", true},
      {"/broken/", "runtime.tgz", "binario extraido no ejecuta: " + (own_unpack_tree() / "ollama").native(), true},
      {"/gz/", "runtime.gz", "formato de archivo no soportado: runtime.gz", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    reset();
    install_portable_ollama(app, {candidate(row.folder, row.name)});
    EXPECT_TRUE(logged("No se pudo instalar Ollama portable: " + row.error)) << launcher_log();
    EXPECT_EQ(published().back(),
              (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
    EXPECT_EQ(fs::exists(download_dir() / row.name), row.archive_left);
    // What was there stays as it was, and the unpack's own folder is gone.
    EXPECT_EQ(read_file(runtime_dir() / "marker"), "old");
    EXPECT_EQ(ollama_entries(), (std::set<std::string>{"download", "runtime"}));
    EXPECT_FALSE(recorded_pid());
  }
}

// A close while the runtime is unpacked ends the extractor with what it
// started; the install then ends on the extractor's failure.
TEST_F(InstallTest, OrderlyStopDuringExtractionLeavesNoExtractorRunning) {
  const std::string bytes = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  publish_release("/rel/", "runtime.tgz", bytes, sha256_hex(bytes) + "  runtime.tgz\n");
  reset();
  // A tar that unpacks slowly, through a helper it waits for.
  const fs::path pids = home.path() / "tar.pids";
  // The script starts a background sleep, writes its own pid and the sleep's pid, then waits on
  // the sleep.
  write_file(path_dir() / "tar", "#!/bin/sh\nsleep 60 &\necho $$ $! > '" + pids.native() + "'\nwait\n");

  std::thread installer([&] { install_portable_ollama(app, {candidate("/rel/", "runtime.tgz")}); });
  // The trailing newline means the pid line was written whole before it is parsed.
  const bool extracting = eventually([&] { return read_file(pids).ends_with('\n'); }, std::chrono::seconds(30));
  // Without a seen extraction there is no shutdown. The thread is still joined before the
  // assertion fails, so it does not outlive the test.
  if (extracting) shutdown_app(app, "test");
  installer.join();
  ASSERT_TRUE(extracting) << launcher_log();

  uint32_t tar = 0, helper = 0;
  std::istringstream(read_file(pids)) >> tar >> helper;
  EXPECT_FALSE(alive(tar));
  // The helper is not the process that was killed, so its end is waited for rather than checked at
  // once.
  EXPECT_TRUE(eventually([&] { return !alive(helper); }, std::chrono::seconds(10))) << "the extractor's helper";
  // The log shows that the shutdown stopped exactly one waited program.
  EXPECT_TRUE(logged("end_waited_programs: 1 programas auxiliares detenidos")) << launcher_log();
  EXPECT_TRUE(logged("No se pudo instalar Ollama portable: extractor salio con signal: 9 (SIGKILL)")) << launcher_log();
  EXPECT_EQ(published().back(),
            (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
  EXPECT_FALSE(recorded_pid());
}

// Each row puts a link into the archive that leads from bin/ollama to a program outside runtime/.
// The test then checks that the program was neither run nor changed in mode.
TEST_F(InstallTest, ExecutableLinkedOutsideTheRuntimeFolderIsNeitherChangedNorRun) {
  const fs::path outside = home.path() / "outside" / "ollama";
  const fs::path marker = home.path() / "outside" / "ran";
  // The program writes marker when it runs, so a missing marker proves it never ran.
  write_marker_program(outside, marker);
  const struct Row {
    const char* name;
    fs::path link;    // in the archive
    fs::path target;  // where it points
  } rows[] = {
      {"bin/ollama links to a program elsewhere", "bin/ollama", outside},
      {"bin/ollama climbs out by a relative link", "bin/ollama", fs::relative(outside, runtime_dir() / "bin")},
      {"bin links to a folder elsewhere", "bin", outside.parent_path()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path stage = home.path() / "stage";
    fs::remove_all(stage);
    fs::create_directories((stage / row.link).parent_path());
    fs::create_symlink(row.target, stage / row.link);
    const fs::path built = home.path() / "linked.tgz";
    // Built here rather than with make_archive because the stage holds a link, which copy_file
    // would follow.
    ASSERT_EQ(run_shell("tar -czf '" + built.native() + "' -C '" + stage.native() + "' ."), 0);
    const std::string bytes = read_file(built);
    publish_release("/linked/", "runtime.tgz", bytes, sha256_hex(bytes) + "  runtime.tgz\n");
    reset();

    install_portable_ollama(app, {candidate("/linked/", "runtime.tgz")});
    // Refused by the check of what came out, before anything looks for the executable.
    EXPECT_TRUE(logged("No se pudo instalar Ollama portable: entrada no permitida en el archivo: " + row.link.native() +
                       " (enlace fuera de la carpeta: " + row.target.native() + ")"))
        << launcher_log();
    EXPECT_EQ(published().back(),
              (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
    EXPECT_FALSE(recorded_pid());
    // The mode stays owner_all, so no permission change went through the link.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// ---- hostile archives, unpacked aside -------------------------------------

// A small tmpfs over a folder for the scope's life: a disk that fills. Each
// test runs in a mount namespace of its own (scripts/netns-run.sh), where
// root, or the root of the user namespace, may mount one.
class SmallDisk {
 public:
  // The size is given in KiB. If the mount fails, the failure is non-fatal and the destructor
  // skips the unmount.
  SmallDisk(const fs::path& folder, size_t kib) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs on " << folder << ": " << std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH detaches at once even if files inside are still open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // Not copyable, so exactly one object owns the unmount.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

 private:
  fs::path folder_;
  bool mounted_ = false;
};

class HostileTest : public InstallTest {
 protected:
  // A runtime executable that answers --version and serves like the stand-in.
  TarEntry runtime_entry() {
    return {.name = "bin/ollama", .content = "#!/bin/sh\nexec '" + standin_runtime_path() + "' \"$@\"\n", .mode = 0755};
  }

  // Published as the release's .tar.zst with its checksum list, under a folder of its own.
  DownloadCandidate release(const std::string& folder, const std::vector<TarEntry>& entries) {
    const fs::path tar = home.path() / "hostile.tar";
    write_file(tar, ustar(entries));
    // -q keeps zstd quiet, -f overwrites an old .zst, and --rm deletes the plain .tar once it is
    // compressed.
    const Result<ExitStatus> packed = run_and_wait(command("zstd", {"-q", "-f", "--rm", tar.native()}));
    EXPECT_TRUE(packed && packed->success());
    const std::string bytes = read_file(tar.native() + ".zst");
    // The archive is published with a correct checksum, so every hostile archive passes
    // verification and reaches the unpack.
    publish_release(folder, "runtime.tar.zst", bytes, sha256_hex(bytes) + "  runtime.tar.zst\n");
    return candidate(folder, "runtime.tar.zst");
  }

  // Everything below HOME except the data directory: name, kind and size.
  std::set<std::string> outside_data_dir() {
    std::set<std::string> seen;
    std::error_code ec;
    // A walk error stops it quietly, which gives a shorter set.
    for (auto it = fs::recursive_directory_iterator(home.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // The data directory is neither recorded nor descended into. Only what lies around it is
      // compared.
      if (it->path() == data_dir()) {
        it.disable_recursion_pending();
        continue;
      }
      // symlink_status records a link as a link rather than as its target.
      const fs::file_status status = it->symlink_status();
      seen.insert(it->path().native() + " " + std::to_string(static_cast<int>(status.type())) + " " +
                  (fs::is_regular_file(status) ? std::to_string(it->file_size()) : ""));
    }
    return seen;
  }

  // Whether this process can make device nodes, as tar running here can:
  // root can, the root of a user namespace cannot.
  bool can_make_devices() {
    const fs::path node = home.path() / "node";
    const bool made = ::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    fs::remove(node);
    return made;
  }

  // lstat inspects a link itself. On failure the check is non-fatal and a zeroed struct comes
  // back.
  struct stat status_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
};

TEST_F(HostileTest, NothingUnsafeReachesTheDiskAndNoFailureLeavesARuntime) {
  const fs::path outside = home.path() / "outside";
  write_file(outside / "secret", "secret");
  // umask has no read-only call, so it is set to 0 and restored at once to learn the current mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Whether a device entry reaches the check depends on this privilege, so the expected error
  // follows it.
  const bool devices = can_make_devices();
  // Where tar itself cannot make the node, it fails before the check sees it.
  const auto device_refused = [&](const std::string& entry) {
    return devices ? "entrada no permitida en el archivo: " + entry + " (dispositivo)"
                   : std::string("extractor salio con exit status: 2");
  };
  // Tar itself refusing an entry shows up as exit status 2.
  const std::string tar_failed = "extractor salio con exit status: 2";
  const std::string refused_link = "entrada no permitida en el archivo: ";

  struct Row {
    std::string name;
    std::vector<TarEntry> entries;  // after a runtime that works
    std::string error;              // empty: the install succeeds
    // Rows that expect failure keep this empty check.
    std::function<void()> check = [] {};  // what one that succeeds left in runtime/
    size_t disk_kib = 0;                 // a disk of this size under the data directory
  } rows[] = {
      {"names that climb out", {{.name = "../x"}, {.name = "../../../../../x"}}, tar_failed},
      {"an absolute name: tar takes it below the folder",
       {{.name = (outside / "abs").native(), .content = "abs"}},
       "",
       [&] { EXPECT_EQ(read_file(runtime_dir() / outside.relative_path() / "abs"), "abs"); }},
      {"a link to an absolute place",
       {{.name = "lib/libc.so", .type = TarEntry::Symlink, .link = (outside / "secret").native()}},
       refused_link + "lib/libc.so (enlace fuera de la carpeta: " + (outside / "secret").native() + ")"},
      {"a relative link that climbs out",
       {{.name = "lib/up", .type = TarEntry::Symlink, .link = "../../x"}},
       refused_link + "lib/up (enlace fuera de la carpeta: ../../x)"},
      // Read name by name, a/b/x stays inside; resolved, s leads to t first.
      {"a link that climbs out through another link",
       {{.name = "t", .type = TarEntry::Folder, .mode = 0755},
        {.name = "a/b/s", .type = TarEntry::Symlink, .link = "../../t"},
        {.name = "a/b/x", .type = TarEntry::Symlink, .link = "s/../.."}},
       refused_link + "a/b/x (enlace fuera de la carpeta: s/../..)"},
      {"a file written through a linked folder",
       {{.name = "d", .type = TarEntry::Symlink, .link = outside.native()}, {.name = "d/evil", .content = "evil"}},
       tar_failed},
      {"a hard link to a file outside",
       {{.name = "h", .type = TarEntry::HardLink, .link = (outside / "secret").native()}},
       tar_failed},
      {"a character device",
       {{.name = "dev/mem", .type = TarEntry::CharDevice, .mode = 0666, .major = 1, .minor = 1}},
       device_refused("dev/mem")},
      {"a block device",
       {{.name = "dev/loop", .type = TarEntry::BlockDevice, .mode = 0666, .major = 7, .minor = 0}},
       device_refused("dev/loop")},
      {"a FIFO", {{.name = "run/pipe", .type = TarEntry::Fifo}}, "entrada no permitida en el archivo: run/pipe (FIFO)"},
      {"setuid, setgid and wide modes",
       {{.name = "lib/tool", .content = "x", .mode = 06777},
        {.name = "share", .type = TarEntry::Folder, .mode = 02500},
        {.name = "share/doc", .content = "x", .mode = 04666}},
       "",
       [&] {
         EXPECT_EQ(status_of(runtime_dir() / "lib" / "tool").st_mode & 07777, 0777 & ~mask);
         EXPECT_EQ(status_of(runtime_dir() / "share").st_mode & 07777, (0777 & ~mask) | 0700);
         EXPECT_EQ(status_of(runtime_dir() / "share" / "doc").st_mode & 07777, 0666 & ~mask);
         EXPECT_EQ(status_of(runtime_dir()).st_mode & 07777, (0777 & ~mask) | 0700);
       }},
      {"another owner",
       {{.name = "lib/owned", .content = "x", .uid = 4242, .gid = 4243}},
       "",
       [&] {
         const struct stat info = status_of(runtime_dir() / "lib" / "owned");
         EXPECT_EQ(info.st_uid, ::geteuid());
         EXPECT_EQ(info.st_gid, ::getegid());
       }},
      {"the links a runtime carries stay",
       {{.name = "lib/libx.so.1", .content = "x"},
        {.name = "lib/libx.so", .type = TarEntry::Symlink, .link = "libx.so.1"},
        {.name = "lib/all", .type = TarEntry::Symlink, .link = "../lib/./"},
        {.name = "lib/later", .type = TarEntry::Symlink, .link = "missing"},
        {.name = "lib/self", .type = TarEntry::Symlink, .link = "self"}},
       "",
       [&] {
         EXPECT_EQ(read_file(runtime_dir() / "lib" / "all" / "libx.so"), "x");
         EXPECT_EQ(fs::read_symlink(runtime_dir() / "lib" / "later"), "missing");
       }},
      {"a disk that fills", {{.name = "lib/big", .content = std::string(4 << 20, '\0')}}, tar_failed, [] {}, 1024},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Every archive starts with a working runtime, so a failing row fails because of the check and
    // not because no executable was found.
    std::vector<TarEntry> entries{runtime_entry()};
    entries.insert(entries.end(), row.entries.begin(), row.entries.end());
    // Each row gets its own release folder, so the routes of different rows never collide.
    const DownloadCandidate hostile = release("/hostile/" + std::to_string(i) + "/", entries);
    std::optional<SmallDisk> disk;
    // The tmpfs covers data_dir() before it is refilled below. The optional unmounts it when this
    // iteration ends.
    if (row.disk_kib > 0) disk.emplace(data_dir(), row.disk_kib);
    fs::remove_all(ollama_dir());
    fs::remove(data_dir() / "logs" / "ollama.log");
    fs::create_directories(data_dir());
    // A snapshot of everything under HOME except the data directory, compared again after the
    // install.
    const std::set<std::string> before = outside_data_dir();

    install_portable_ollama(app, {hostile});
    EXPECT_EQ(outside_data_dir(), before) << "written outside the data directory";
    if (row.error.empty()) {
      EXPECT_TRUE(logged("Ollama portable listo: " + (runtime_dir() / "bin" / "ollama").native())) << launcher_log();
      EXPECT_TRUE(recorded_pid());
      EXPECT_EQ(ollama_entries(), (std::set<std::string>{"download", "models", "runtime"}));
      row.check();
    } else {
      EXPECT_TRUE(logged("No se pudo instalar Ollama portable: " + row.error)) << launcher_log();
      EXPECT_EQ(published().back(),
                (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
      EXPECT_FALSE(recorded_pid());
      // No runtime/ for a later start, no unpack folder; the archive stays.
      EXPECT_FALSE(find_ollama_in(runtime_dir()));
      EXPECT_EQ(ollama_entries(), (std::set<std::string>{"download"}));
      EXPECT_TRUE(fs::exists(download_dir() / "runtime.tar.zst"));
    }
    // Also one started where none should be, so that the next row starts clean.
    stop_recorded_server();
    EXPECT_TRUE(eventually([] { return port_bindable(OLLAMA_PORT); }, std::chrono::seconds(10)));
  }
  // The file that the links aimed at is unchanged after all rows.
  EXPECT_EQ(read_file(outside / "secret"), "secret");
}

// The check's own rules, on trees no tar here would make: GNU tar already
// drops setuid bits and cannot store a socket.
TEST_F(HostileTest, CheckSetsModesAnewAndRefusesSockets) {
  // The current umask, read the same way as above, for computing the expected modes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const struct Row {
    std::string name;
    std::function<void(const fs::path&)> lay_out;
    std::string error;  // empty: the check passes
    std::vector<std::pair<std::string, mode_t>> modes = {};
  } rows[] = {
      {"setuid, setgid, sticky and wide modes",
       [](const fs::path& tree) {
         write_file(tree / "tool", "x", static_cast<fs::perms>(06777));
         write_file(tree / "data", "x", static_cast<fs::perms>(02666));
         write_file(tree / "closed" / "doc", "x", static_cast<fs::perms>(01640));
         // The folder's mode is set only after doc is written inside it, because 03500 takes away
         // the owner's write bit.
         fs::permissions(tree / "closed", static_cast<fs::perms>(03500));
       },
       "",
       {{"tool", 0777 & ~mask}, {"data", 0666 & ~mask}, {"closed", (0777 & ~mask) | 0700}, {"closed/doc", 0666 & ~mask}}},
      {"a socket",
       [](const fs::path& tree) { ASSERT_TRUE(make_special_file(tree / "sock", SpecialFile::Socket)); },
       "entrada no permitida en el archivo: sock (socket)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new unpack folder that records the umask in force when it was made.
    Result<UnpackFolder> folder = make_unpack_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->creation_mask, mask);
    row.lay_out(folder->tree);
    const Status checked = check_unpacked(*folder);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), row.error);
    for (const auto& [entry, mode] : row.modes) {
      EXPECT_EQ(status_of(folder->tree / entry).st_mode & 07777, mode) << entry;
    }
    // The folder is removed after each row, so the next row starts from an empty tree.
    fs::remove_all(folder->path);
  }
}

// An unpack cut short: by the end of its extractor, or of its launcher. A
// stand-in tar unpacks all of a runtime that works, then is held until the
// test ends it; the launcher is a process of its own (fixtures/unpack_runner).
TEST_F(HostileTest, UnpackCutShortLeavesNoRuntimeAndItsFolderGoesOnceItsLauncherIsGone) {
  const std::string good = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  publish_release("/cut/", "runtime.tgz", good, sha256_hex(good) + "  runtime.tgz\n");
  // The real tar finishes. The pid is then written to .part and renamed, so the held file appears
  // whole. Finally exec keeps that same pid for the sleep, so killing the pid ends the held
  // process.
  write_file(path_dir() / "tar",
             "#!/bin/sh\n/bin/tar \"$@\" || exit\n"
             "echo $$ > \"$TAR_HELD.part\" && mv \"$TAR_HELD.part\" \"$TAR_HELD\"\n"
             "exec sleep 100000\n");  // held until the test kills it
  const fs::path held = home.path() / "tar.held";

  const struct Row {
    std::string name;
    bool launcher_dies;
  } rows[] = {{"the extractor is killed", false}, {"the launcher dies mid-unpack", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(ollama_dir());
    fs::remove(data_dir() / "logs" / "ollama.log");
    fs::remove(held);
    // The launcher runs as a separate process, so it can die while its unpack is half done.
    SpawnOptions runner = command(std::string(LARKSPUR_BINARY_DIR) + "/fixtures/unpack_runner",
                                  {server.url("/cut/runtime.tgz"), "runtime.tgz"});
    runner.env = {{"TAR_HELD", held.native()}};
    Result<ChildProcess> launcher = spawn(runner);
    ASSERT_TRUE(launcher) << launcher.error();
    std::string tar_pid;
    ASSERT_TRUE(eventually([&] { return (tar_pid = read_file(held)).ends_with('\n'); }, std::chrono::seconds(60)))
        << launcher_log();
    const auto pid = static_cast<uint32_t>(launcher->pid());
    const std::string start = std::to_string(read_process(pid).value().start);
    // The folder is named for the runner's pid and start time, not for this test process.
    const fs::path folder = ollama_dir() / ("runtime.unpack-" + std::to_string(pid) + "-" + start);
    ASSERT_TRUE(fs::is_regular_file(folder / "runtime" / "bin" / "ollama")) << "the unpack got that far";
    // The unpack folder is private to its owner.
    EXPECT_EQ(status_of(folder).st_mode & 07777, 0700u);

    // A second launcher starting now leaves the folder of one that runs alone.
    ensure_ollama(app);
    EXPECT_TRUE(fs::exists(folder / "runtime" / "bin" / "ollama"));
    EXPECT_FALSE(contains(launcher_log(), "Arrancando Ollama portable existente"));

    if (row.launcher_dies) {
      ASSERT_TRUE(launcher->kill());
      ASSERT_TRUE(launcher->wait());
      ::kill(static_cast<pid_t>(std::stoi(tar_pid)), SIGKILL);
      ASSERT_TRUE(fs::exists(folder)) << "nobody removed it yet";
      // The next ensure_ollama finds that the folder's launcher is gone and removes it.
      ensure_ollama(app);
      EXPECT_TRUE(logged("Extraccion abandonada eliminada: " + folder.native())) << launcher_log();
    } else {
      ::kill(static_cast<pid_t>(std::stoi(tar_pid)), SIGKILL);
      // The runner survives the extractor's death and exits normally after logging the install's
      // failure.
      const Result<ExitStatus> ended = launcher->wait();
      ASSERT_TRUE(ended && ended->success());
      EXPECT_TRUE(logged("No se pudo instalar Ollama portable: extractor salio con signal: 9 (SIGKILL)"))
          << launcher_log();
      // The verified archive is kept when the unpack fails.
      EXPECT_TRUE(fs::exists(download_dir() / "runtime.tgz"));
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(runtime_dir()));
    EXPECT_FALSE(contains(launcher_log(), "Arrancando Ollama portable existente"));
    EXPECT_FALSE(recorded_pid());
  }
}

// Only folders named for a launcher, and only once that launcher is gone.
TEST_F(HostileTest, AbandonedUnpacksAreTheFoldersOfLaunchersGone) {
  // A short-lived child provides a pid-start pair that belongs to a process known to be gone.
  Result<ChildProcess> gone = spawn(command("sleep", {"100000"}));
  ASSERT_TRUE(gone);
  const auto pid = static_cast<uint32_t>(gone->pid());
  // The start time is read while the child still lives. Once it is reaped there is nothing to
  // read.
  const std::string dead = std::to_string(pid) + "-" + std::to_string(read_process(pid).value().start);
  ASSERT_TRUE(gone->kill());
  ASSERT_TRUE(gone->wait());
  const std::optional<ProcessIdentity> self = own_identity();
  ASSERT_TRUE(self);
  const std::string living = std::to_string(self->pid) + "-" + std::to_string(self->start);

  // Only the exact form runtime.unpack-<pid>-<start> of a gone process is removed. The living
  // launcher's folder, a suffix, a missing or extra field, another prefix and runtime itself all
  // stay.
  const std::pair<std::string, bool> rows[] = {
      {"runtime.unpack-" + dead, true},
      {"runtime.unpack-" + living, false},
      {"runtime.unpack-" + dead + ".bak", false},
      {"runtime.unpack-" + std::to_string(pid), false},
      {"runtime.unpack-" + dead + "-1", false},
      {"runtime.unpacked-" + dead, false},
      {"runtime", false},
  };
  // Each entry becomes a folder with a file in it, so removal must take a folder that is not
  // empty.
  for (const auto& [name, removed] : rows) write_file(ollama_dir() / name / "ollama", "x");
  remove_abandoned_unpacks();
  for (const auto& [name, removed] : rows) EXPECT_EQ(fs::exists(ollama_dir() / name), !removed) << name;
}

}  // namespace
}  // namespace larkspur::testing
