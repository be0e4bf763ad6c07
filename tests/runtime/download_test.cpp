#include "runtime/download.h"

#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <thread>

#include "main/run_events.h"
#include "platform/files.h"
#include "runtime/locations.h"
#include "runtime/runtime_support.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/standin_backend.h"

namespace larkspur::testing {
namespace {

// The digest as coreutils' sha256sum gives it, so that the check is measured
// against a tool of its own and not against the launcher's code.
std::string sha256_hex(const std::string& bytes) {
  char name[] = "/tmp/larkspur-digest-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0 || !write_all(fd, bytes)) ADD_FAILURE() << "cannot stage the bytes to digest";
  ::close(fd);
  std::string out;
  Result<ExitStatus> done = run_and_wait(command("sha256sum", {name}), &out);
  ::unlink(name);
  if (!done || !done->success() || out.size() < 64) ADD_FAILURE() << "sha256sum failed: " << out;
  return out.substr(0, 64);
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

class DownloadTest : public RuntimeTest {
 protected:
  fs::path archive() { return download_dir() / "runtime.tgz"; }
  fs::path partial() { return download_dir() / "runtime.partial"; }

  // Builds an archive of `kind` ("tgz", "tar.zst", "tar") from the files given.
  std::string make_archive(const std::string& kind, const std::vector<std::pair<std::string, fs::path>>& files) {
    const fs::path stage = home.path() / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    for (const auto& [name, source] : files) {
      fs::create_directories((stage / name).parent_path());
      fs::copy_file(source, stage / name);
    }
    const fs::path out = home.path() / ("built." + kind);
    const std::string flags = kind == "tgz" ? "-czf" : kind == "tar.zst" ? "--zstd -cf" : "-cf";
    EXPECT_EQ(run_shell("tar " + flags + " '" + out.native() + "' -C '" + stage.native() + "' ."), 0);
    return read_file(out);
  }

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

TEST(PercentOf, Rule) {
  const struct {
    uint64_t done, total;
    int32_t expected;
  } rows[] = {{0, 1000, 0},          {500, 1000, 50},       {999, 1000, 99},
              {1000, 1000, 100},     {3000, 1000, 100},     {UINT64_MAX, UINT64_MAX, 100},
              {UINT64_MAX / 2, UINT64_MAX, 49}, {1, 3, 33}};
  for (const auto& row : rows) EXPECT_EQ(percent_of(row.done, row.total), row.expected) << row.done << "/" << row.total;
}

TEST(ParseContentLength, Forms) {
  const std::pair<std::string_view, uint64_t> rows[] = {
      {"1000", 1000}, {"+1000", 1000}, {"0", 0},  {"abc", 0},  {"-5", 0}, {"", 0}, {"+", 0}, {"++1", 0},
      {"12a", 0},     {" 12", 0},      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}};
  for (auto [text, expected] : rows) EXPECT_EQ(parse_content_length(text), expected) << text;
}

TEST_F(DownloadTest, ProgressAndOutcomes) {
  const std::string body(300000, 'x');
  server.route_body("/sized", body);
  server.route_body("/unsized", body, std::nullopt, false);
  server.route_body("/plus", std::string(1000, 'p'), "+1000");
  server.route_body("/abc", std::string(1000, 'a'), "abc");
  server.route_body("/negative", std::string(1000, 'n'), "-5");
  server.route_body("/longer", std::string(3000, 'l'), "1000");
  const std::string cut_head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n";
  server.route("/cut", {cut_head + body, cut_head.size() + 100000});
  server.route("/cut-after-head", {cut_head + body, cut_head.size()});

  struct Row {
    std::string path;
    bool ok;
    std::string error_prefix;
    bool progress;              // percents published, ending at 100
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
    fs::remove_all(download_dir());
    fs::create_directories(download_dir());
    const size_t before = published().size();
    Status result = download_archive(app, server.url(row.path), archive());
    EXPECT_EQ(result.ok(), row.ok) << (result.ok() ? "" : result.error());
    if (!row.ok) {
      EXPECT_TRUE(result.error().starts_with(row.error_prefix)) << result.error();
    }

    std::vector<int> percents = progress_percents();
    percents.erase(percents.begin(), percents.begin() + static_cast<long>(std::min(before, percents.size())));
    if (row.progress) {
      ASSERT_FALSE(percents.empty());
      EXPECT_EQ(percents.back(), 100);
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
    if (row.path == "/missing") {
      EXPECT_FALSE(fs::exists(partial()));
    }
    if (row.partial_size) {
      // What arrived before the cut stays in the partial file.
      ASSERT_TRUE(fs::exists(partial()));
      EXPECT_EQ(fs::file_size(partial()), *row.partial_size);
    }
  }
  for (const std::string& request : server.requests()) {
    EXPECT_TRUE(contains(request, "\r\nUser-Agent: Moorland-VDR portable-ollama")) << request;
  }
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
    set_path(path_dir().native() + ":/usr/bin:/bin");
  }
  ~ExtractTest() override {
    ::unsetenv("TAR_ARGS");
    ::unsetenv("FAKE_TAR");
  }
  fs::path args_file() { return home.path() / "tar.args"; }
};

TEST_F(ExtractTest, TableOfKinds) {
  const fs::path dest = home.path() / "dest";
  struct Row {
    std::string name;
    std::string fake;
    std::string args;  // expected tar arguments, with A and D for the two paths
    std::string error;
  } rows[] = {
      {"r.zip", "", "-xf A -C D", ""},
      {"r.zip", "fail", "-xf A -C D", "no hay extractor zip"},
      {"OLLAMA-DARWIN.TGZ", "", "-xzf A -C D", ""},
      {"r.tar.gz", "", "-xzf A -C D", ""},
      {"r.tar", "", "-xf A -C D", ""},
      {"r.tzst", "", "--zstd -xf A -C D", ""},
      {"r.tgz", "fail", "-xzf A -C D", "extractor salio con exit status: 2"},
      {"r.tar", "signal", "-xf A -C D", "extractor salio con signal: 9 (SIGKILL)"},
      {"r.tgz", "noisy", "-xzf A -C D", ""},
      {"runtime.gz", "", "", "formato de archivo no soportado: runtime.gz"},
      {"Runtime.ZST", "", "", "formato de archivo no soportado: runtime.zst"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.fake);
    fs::remove(args_file());
    ::setenv("FAKE_TAR", row.fake.c_str(), 1);
    const fs::path a = home.path() / row.name;
    Status result = extract_archive(a, dest);
    EXPECT_EQ(result.ok(), row.error.empty());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), row.error);
    }
    std::string expected;
    if (!row.args.empty()) {
      std::istringstream words(row.args);
      for (std::string w; words >> w;) expected += (w == "A" ? a.native() : w == "D" ? dest.native() : w) + "\n";
    }
    EXPECT_EQ(read_file(args_file()), expected);
  }
}

TEST_F(ExtractTest, ExtractorThatCannotStart) {
  set_path((home.path() / "empty").native());
  Status result = extract_archive(home.path() / "r.tgz", home.path() / "dest");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("no se pudo extraer: ")) << result.error();
  EXPECT_EQ(extract_archive(home.path() / "r.zip", home.path() / "dest").error(), "no hay extractor zip");
}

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

TEST(ShellSingleQuote, StandsForTheTextInsideQuotes) {
  EXPECT_EQ(shell_single_quote("a'b"), "a'\\''b");
  EXPECT_EQ(shell_single_quote("plain"), "plain");
  // A folder of the case's own: a fixed name in /tmp may belong to another user or run.
  TempHome folder;
  for (std::string text : {"it's", "''", "$HOME `x` \"q\" \\n", "a'b'c", " ' "}) {
    const std::string out_file = (folder.path() / "quoted.txt").string();
    const std::string command = "printf %s '" + shell_single_quote(text) + "' > " + out_file;
    SpawnOptions sh{"sh", {"-c", command}, {}};
    ASSERT_TRUE(run_and_wait(sh).ok());
    EXPECT_EQ(read_file(out_file), text);
  }
}

// ---- the whole install, with the release's checksum list ----------------

class InstallTest : public DownloadTest {
 protected:
  InstallTest() {
    fs::create_directories(path_dir());
    set_path(path_dir().native() + ":/usr/bin:/bin");
  }

  void publish_release(const std::string& folder, const std::string& name, const std::string& bytes,
                       std::optional<std::string> list) {
    server.route_body(folder + name, bytes);
    if (list) server.route_body(folder + "sha256sum.txt", *list);
  }
  DownloadCandidate candidate(const std::string& folder, const std::string& name) {
    return {server.url(folder + name), name};
  }
  void reset() {
    fs::remove_all(ollama_dir());
    fs::remove(data_dir() / "logs" / "ollama.log");
    write_file(runtime_dir() / "marker", "old");
  }
};

TEST_F(InstallTest, VerifiedArchiveIsUnpackedAndStarted) {
  const std::string good = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  publish_release("/first/", "runtime.tgz", "", std::nullopt);  // the list is missing: next candidate
  publish_release("/rel/", "runtime.tgz", good,
                  "0000  other.tgz\n" + sha256_hex(good) + "  ./runtime.tgz\n");
  reset();
  install_portable_ollama(app, {candidate("/first/", "runtime.tgz"), candidate("/rel/", "runtime.tgz")});

  const fs::path exe = runtime_dir() / "bin" / "ollama";
  EXPECT_TRUE(logged("Descargando " + server.url("/first/runtime.tgz")));
  EXPECT_TRUE(logged("Descargando " + server.url("/rel/runtime.tgz")));
  EXPECT_TRUE(logged("Extrayendo " + archive().native() + " -> " + runtime_dir().native()));
  EXPECT_TRUE(logged("Ollama portable listo: " + exe.native()));
  EXPECT_FALSE(contains(launcher_log(), "No se pudo instalar"));
  EXPECT_TRUE(recorded_pid());
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(runtime_dir() / "marker"));

  std::vector<Published> seen = published();
  std::erase_if(seen, [](const Published& p) { return p.message.starts_with("Descargando el motor local - "); });
  EXPECT_EQ(seen, (std::vector<Published>{{"downloading", "El modelo no está listo. Descargando el motor...", -1},
                                          {"downloading", "Descargando el motor local...", -1},
                                          {"downloading", "Descargando el motor local...", -1},
                                          {"ollama", "Extrayendo el motor local...", -1},
                                          {"ollama", "Iniciando el motor local...", -1}}));
  EXPECT_EQ(progress_percents().back(), 100);
}

TEST_F(InstallTest, FailuresOfACandidate) {
  const std::string good = make_archive("tgz", {{"bin/ollama", standin_runtime_path()}});
  const std::string empty = make_archive("tgz", {{"README", standin_runtime_path()}});
  write_file(home.path() / "broken" / "ollama", "#!/bin/sh\nexit 1\n");
  const std::string broken = make_archive("tgz", {{"ollama", home.path() / "broken" / "ollama"}});
  const std::string good_sum = sha256_hex(good) + "  runtime.tgz\n";

  publish_release("/wrong/", "runtime.tgz", good, std::string(64, 'a') + "  runtime.tgz\n");
  publish_release("/nolist/", "runtime.tgz", good, std::nullopt);
  publish_release("/noentry/", "runtime.tgz", good, sha256_hex(good) + "  runtime.tgz.sig\nnot a line\n\n");
  publish_release("/empty/", "runtime.tgz", empty, sha256_hex(empty) + "  runtime.tgz\n");
  publish_release("/broken/", "runtime.tgz", broken, sha256_hex(broken) + "  runtime.tgz\n");
  publish_release("/gz/", "runtime.gz", good, sha256_hex(good) + "  runtime.gz\n");

  struct Row {
    std::string folder;
    std::string name;
    std::string error;
    bool archive_left;
    bool destination_emptied;
  } rows[] = {
      {"/wrong/", "runtime.tgz", "sha256 no coincide para runtime.tgz", false, false},
      {"/nolist/", "runtime.tgz",
       "suma sha256sum.txt no disponible: HTTP status 404 Not Found for url (" + server.url("/nolist/sha256sum.txt") + ")",
       false, false},
      {"/noentry/", "runtime.tgz", "sha256sum.txt no lista runtime.tgz", false, false},
      {"/missing/", "runtime.tgz",
       "descarga Ollama: HTTP status 404 Not Found for url (" + server.url("/missing/runtime.tgz") + ")", false, false},
      {"/empty/", "runtime.tgz", "el archivo no contiene el binario ollama", true, true},
      {"/broken/", "runtime.tgz", "binario extraido no ejecuta: " + (runtime_dir() / "ollama").native(), true, true},
      {"/gz/", "runtime.gz", "formato de archivo no soportado: runtime.gz", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    reset();
    install_portable_ollama(app, {candidate(row.folder, row.name)});
    EXPECT_TRUE(logged("No se pudo instalar Ollama portable: " + row.error)) << launcher_log();
    EXPECT_EQ(published().back(),
              (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
    EXPECT_EQ(fs::exists(download_dir() / row.name), row.archive_left);
    EXPECT_EQ(fs::exists(runtime_dir() / "marker"), !row.destination_emptied);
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
  write_file(path_dir() / "tar", "#!/bin/sh\nsleep 60 &\necho $$ $! > '" + pids.native() + "'\nwait\n");

  std::thread installer([&] { install_portable_ollama(app, {candidate("/rel/", "runtime.tgz")}); });
  const bool extracting = eventually([&] { return read_file(pids).ends_with('\n'); }, std::chrono::seconds(30));
  if (extracting) shutdown_app(app, "test");
  installer.join();
  ASSERT_TRUE(extracting) << launcher_log();

  uint32_t tar = 0, helper = 0;
  std::istringstream(read_file(pids)) >> tar >> helper;
  EXPECT_FALSE(alive(tar));
  EXPECT_TRUE(eventually([&] { return !alive(helper); }, std::chrono::seconds(10))) << "the extractor's helper";
  EXPECT_TRUE(logged("end_waited_programs: 1 programas auxiliares detenidos")) << launcher_log();
  EXPECT_TRUE(logged("No se pudo instalar Ollama portable: extractor salio con signal: 9 (SIGKILL)")) << launcher_log();
  EXPECT_EQ(published().back(),
            (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
  EXPECT_FALSE(recorded_pid());
}

TEST_F(InstallTest, ExecutableLinkedOutsideTheRuntimeFolderIsNeitherChangedNorRun) {
  const fs::path outside = home.path() / "outside" / "ollama";
  const fs::path marker = home.path() / "outside" / "ran";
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
    ASSERT_EQ(run_shell("tar -czf '" + built.native() + "' -C '" + stage.native() + "' ."), 0);
    const std::string bytes = read_file(built);
    publish_release("/linked/", "runtime.tgz", bytes, sha256_hex(bytes) + "  runtime.tgz\n");
    reset();

    install_portable_ollama(app, {candidate("/linked/", "runtime.tgz")});
    EXPECT_TRUE(logged("No se pudo instalar Ollama portable: binario ollama fuera de la carpeta del motor: " +
                       (runtime_dir() / "bin" / "ollama").native() + " -> " + fs::canonical(outside).native()))
        << launcher_log();
    EXPECT_EQ(published().back(),
              (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
    EXPECT_FALSE(recorded_pid());
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace larkspur::testing
