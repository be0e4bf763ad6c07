#include "runtime/discovery.h"

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "main/run_events.h"
#include "platform/sysinfo.h"  // read_process
#include "runtime/locations.h"
#include "runtime/runtime_support.h"
#include "support/loopback_server.h"

namespace larkspur::testing {
namespace {

// ---- finding the executable ---------------------------------------------

class FindTest : public RuntimeTest {
 protected:
  fs::path root() { return home.path() / "rt"; }
};

TEST_F(FindTest, IsOllamaFileByNameAndKind) {
  write_file(root() / "ollama", "x");
  write_file(root() / "OLLAMA", "x");
  write_file(root() / "oLLaMa", "x");
  write_file(root() / "ollama.exe", "x");
  write_file(root() / "xollama", "x");
  write_file(root() / "ollam\xc3\xa1", "x");
  fs::create_directories(root() / "dir" / "ollama");
  fs::create_symlink(root() / "ollama", root() / "link");
  fs::create_directories(root() / "l");
  fs::create_symlink(root() / "ollama", root() / "l" / "ollama");
  fs::create_directories(root() / "dangling");
  fs::create_symlink(root() / "missing", root() / "dangling" / "ollama");
  write_file(root() / "bad" / "oll\xff" "ma", "x");

  struct Row {
    fs::path path;
    bool expected;
  } rows[] = {
      {root() / "ollama", true},
      {root() / "OLLAMA", true},
      {root() / "oLLaMa", true},
      {root() / "ollama.exe", false},
      {root() / "xollama", false},
      {root() / "ollam\xc3\xa1", false},
      {root() / "dir" / "ollama", false},
      {root() / "l" / "ollama", true},
      {root() / "link", false},
      {root() / "dangling" / "ollama", false},
      {root() / "nowhere" / "ollama", false},
      {root() / "bad" / "oll\xff" "ma", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_ollama_file(row.path), row.expected) << row.path;
}

TEST_F(FindTest, FixedPlacesThenDepthSearch) {
  struct Row {
    std::vector<std::string> files;  // relative to the root
    std::optional<std::string> found;
  } rows[] = {
      {{"bin/ollama", "Ollama/ollama"}, "bin/ollama"},
      {{"Ollama/ollama"}, "Ollama/ollama"},
      {{"OLLAMA"}, "OLLAMA"},
      {{"x/y/z/w/ollama"}, "x/y/z/w/ollama"},
      {{"a/b/c/d/e/ollama"}, std::nullopt},
      // Files of a folder come before its sub-folders.
      {{"p/q/r/ollama", "p/q/Ollama"}, "p/q/Ollama"},
      {{"Bin/ollama"}, "Bin/ollama"},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    fs::remove_all(root());
    fs::create_directories(root());
    for (const auto& file : row.files) write_file(root() / file, "x");
    std::optional<fs::path> found = find_ollama_in(root());
    if (row.found) {
      ASSERT_TRUE(found) << *row.found;
      EXPECT_EQ(*found, root() / *row.found);
    } else {
      EXPECT_FALSE(found) << (found ? found->string() : "");
    }
  }
  EXPECT_FALSE(find_ollama_in(home.path() / "absent"));
}

TEST_F(FindTest, SymlinkedFoldersFollowedAndLoopsEnd) {
  write_file(home.path() / "elsewhere" / "ollama", "x");
  fs::create_directories(root() / "a");
  fs::create_directory_symlink(root(), root() / "a" / "loop");
  EXPECT_FALSE(find_ollama_in(root()));
  fs::create_directory_symlink(home.path() / "elsewhere", root() / "linked");
  EXPECT_EQ(find_ollama_in(root()), root() / "linked" / "ollama");
  EXPECT_FALSE(find_ollama_recursive(root(), 0));
}

// Links that lead back up, at the top and deeper down: the search ends, finds
// the runtime where it lies, and a folder first met through a longer path is
// still searched to its full depth when met through a shorter one.
TEST_F(FindTest, LoopingFoldersEndTheSearchAndKeepWhatItFinds) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link (relative to the root) -> target
    std::string runtime;                                     // relative to the root
  } rows[] = {
      {"links to the root and to the folders above, deeper down",
       {{"a/b/up", ".."}, {"a/b/top", "../.."}, {"a/b/c/root", "../../.."}, {"x/y/z/back", "../../.."}},
       "x/y/z/w/ollama"},
      // Whichever of p1 and p2 is listed first, one of these two rows meets the
      // other folder through the first one's link before it meets it directly.
      {"a folder met deeper first (p1)", {{"p1/other", "../p2"}, {"p2/other", "../p1"}}, "p1/b/c/d/ollama"},
      {"a folder met deeper first (p2)", {{"p1/other", "../p2"}, {"p2/other", "../p1"}}, "p2/b/c/d/ollama"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root());
    fs::create_directories(root());
    for (int i = 0; i < 64; ++i) fs::create_directory_symlink(".", root() / ("self" + std::to_string(i)));
    write_file(root() / row.runtime, "x");
    for (const auto& [link, target] : row.links) {
      fs::create_directories((root() / link).parent_path());
      fs::create_directory_symlink(target, root() / link);
    }
    const auto began = std::chrono::steady_clock::now();
    const std::optional<fs::path> found = find_ollama_in(root());
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ measured ] %s: search took %.4f s\n", row.name.c_str(), took);
    EXPECT_EQ(found, root() / row.runtime);
    // Followed loop by loop, 64 links to the root alone give 64^4 folders to list.
    EXPECT_LT(took, 2.0);
  }
}

TEST_F(FindTest, MakeExecutableAddsBits) {
  const fs::path file = root() / "f";
  const std::pair<mode_t, mode_t> rows[] = {{0600, 0755}, {0640, 0755}, {0700, 0755}, {04600, 04755}, {0777, 0777}};
  for (auto [before, after] : rows) {
    write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    make_executable(file);
    struct stat info {};
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, after) << std::oct << before;
  }
  make_executable(root() / "missing");  // nothing to change, nothing fails
}

TEST_F(FindTest, PrependPath) {
  EXPECT_EQ(prepend_path("/a/b", std::string("/usr/bin:/bin")), "/a/b:/usr/bin:/bin");
  EXPECT_EQ(prepend_path("/a/b", std::nullopt), "/a/b");
  EXPECT_EQ(prepend_path("/a/b", std::string("")), "/a/b:");
  EXPECT_EQ(prepend_path("/x\xff/b", std::string("/p\xfe")), "/x\xef\xbf\xbd/b:/p\xfe");
}

TEST_F(FindTest, ProbeVersion) {
  write_file(root() / "exit3", "#!/bin/sh\nexit 3\n");
  write_file(root() / "killed", "#!/bin/sh\nkill -9 $$\n");
  EXPECT_TRUE(probe_version(standin_runtime_path()));
  EXPECT_FALSE(probe_version((root() / "exit3").native()));
  EXPECT_FALSE(probe_version((root() / "killed").native()));
  EXPECT_FALSE(probe_version((root() / "missing").native()));
  ::setenv("OLLAMA_FAKE_VERSION_EXIT", "1", 1);
  EXPECT_FALSE(probe_version(standin_runtime_path()));
  ::unsetenv("OLLAMA_FAKE_VERSION_EXIT");
}

// ---- the ways of ensure_ollama (port 11434: private network namespace) ----

class EnsureTest : public RuntimeTest {
 protected:
  EnsureTest() {
    ::setenv("OLLAMA_FAKE_ENV_FILE", env_file().c_str(), 1);
    ::setenv("OLLAMA_FAKE_RUNNER_FILE", runner_file().c_str(), 1);
    fs::create_directories(path_dir());
    // tar, sh and the like stay reachable; no ollama on this PATH.
    set_path(path_dir().native() + ":/usr/bin:/bin");
  }
  ~EnsureTest() override {
    ::unsetenv("OLLAMA_FAKE_ENV_FILE");
    ::unsetenv("OLLAMA_FAKE_RUNNER_FILE");
    ::unsetenv("OLLAMA_FAKE_NO_LISTEN");
  }
  fs::path env_file() { return home.path() / "serve.env"; }
  fs::path runner_file() { return home.path() / "runner.pid"; }
  // The runner's pid once the runtime has written it (a whole line).
  std::optional<uint32_t> runner_pid() {
    std::string text;
    if (!eventually([&] { return (text = read_file(runner_file())).ends_with('\n'); }, std::chrono::seconds(10))) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(text));
  }

  // The shutdown stops the server and its whole group and frees the port.
  void expect_stopped_at_shutdown() {
    const std::optional<uint32_t> pid = recorded_pid();
    ASSERT_TRUE(pid);
    const std::optional<uint32_t> runner = runner_pid();
    ASSERT_TRUE(runner) << "the runtime never wrote its runner's pid";
    EXPECT_EQ(read_process(*runner).value().pgid, pid);
    shutdown_app(app, "test");
    EXPECT_FALSE(recorded_pid());
    EXPECT_FALSE(alive(*pid));
    EXPECT_FALSE(alive(*runner));
    EXPECT_TRUE(port_bindable(OLLAMA_PORT));
    EXPECT_TRUE(logged("kill_ollama_child: OK"));
  }
};

TEST_F(EnsureTest, AlreadyRunningIsUsedAndLeftAlone) {
  LoopbackServer other(OLLAMA_PORT);
  other.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  ASSERT_TRUE(other.bound());
  other.start();

  ensure_ollama(app);
  EXPECT_EQ(published(), (std::vector<Published>{{"ollama", "El motor local ya está en ejecución.", -1}}));
  EXPECT_TRUE(logged("Ollama del sistema ya responde en :11434 (no se detendra al cerrar)"));
  EXPECT_FALSE(recorded_pid());
  shutdown_app(app, "test");
  EXPECT_TRUE(ollama_api_up());
  other.stop();
}

TEST_F(EnsureTest, PortableCopyUnderBinGetsItsFoldersOnPath) {
  const fs::path exe = runtime_dir() / "bin" / "ollama";
  copy_standin(exe, fs::perms::owner_read | fs::perms::owner_write);
  ensure_ollama(app);

  EXPECT_EQ((fs::status(exe).permissions() & fs::perms::mask), static_cast<fs::perms>(0755));
  EXPECT_TRUE(logged("Arrancando Ollama portable existente: " + exe.native()));
  const std::optional<uint32_t> pid = recorded_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(logged("Ollama iniciado por Moorland (pid " + std::to_string(*pid) + "); se detendra al cerrar la app"));
  EXPECT_TRUE(logged("Ollama HTTP API lista en 127.0.0.1:11434"));
  EXPECT_EQ(published(), (std::vector<Published>{{"ollama", "Iniciando el motor local...", -1}}));

  auto env = read_env_file(env_file());
  EXPECT_EQ(env["PATH"], runtime_dir().native() + ":" + (runtime_dir() / "bin").native() + ":" + path_dir().native() +
                             ":/usr/bin:/bin");
  EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(env["OLLAMA_MODELS"], models_dir().native());
  EXPECT_EQ(env["pgid"], env["pid"]);
  EXPECT_TRUE(fs::is_directory(models_dir()));
  // The launcher's own environment is untouched.
  EXPECT_EQ(std::string(std::getenv("PATH")), path_dir().native() + ":/usr/bin:/bin");
  EXPECT_EQ(std::getenv("OLLAMA_HOST"), nullptr);
  expect_stopped_at_shutdown();
}

TEST_F(EnsureTest, FolderNamedBinInOtherCaseGoesInFrontAlone) {
  copy_standin(runtime_dir() / "Bin" / "ollama");
  ensure_ollama(app);
  auto env = read_env_file(env_file());
  EXPECT_EQ(env["PATH"], (runtime_dir() / "Bin").native() + ":" + path_dir().native() + ":/usr/bin:/bin");
  expect_stopped_at_shutdown();
}

TEST_F(EnsureTest, CopyThatFailsVersionIsPassedOverForPath) {
  write_file(runtime_dir() / "ollama", "#!/bin/sh\nexit 1\n");
  fs::create_symlink(standin_runtime_path(), path_dir() / "ollama");
  ensure_ollama(app);
  EXPECT_FALSE(contains(launcher_log(), "Arrancando Ollama portable existente"));
  EXPECT_TRUE(logged("Arrancando Ollama del PATH (la app lo detendra al cerrar)"));
  // Started by name: the launcher's PATH unchanged.
  EXPECT_EQ(read_env_file(env_file())["PATH"], path_dir().native() + ":/usr/bin:/bin");
  expect_stopped_at_shutdown();
}

TEST_F(EnsureTest, PortableCopyLinkedOutsideTheRuntimeFolderIsNeitherChangedNorRun) {
  const fs::path outside = home.path() / "outside" / "ollama";
  const fs::path marker = home.path() / "outside" / "ran";
  write_marker_program(outside, marker);
  // The way after the portable copy: an ollama on PATH.
  fs::create_symlink(standin_runtime_path(), path_dir() / "ollama");

  const struct Row {
    const char* name;
    std::function<void()> lay_out;
    std::string found;  // below the runtime folder
    bool refused;
  } rows[] = {
      {"a link to a program elsewhere",
       [&] { fs::create_symlink(outside, runtime_dir() / "bin" / "ollama"); }, "bin/ollama", true},
      {"a relative link that climbs out",
       [&] { fs::create_symlink(fs::relative(outside, runtime_dir() / "bin"), runtime_dir() / "bin" / "ollama"); },
       "bin/ollama", true},
      {"a linked folder found by the search",
       [&] { fs::create_directory_symlink(outside.parent_path(), runtime_dir() / "linked"); }, "linked/ollama", true},
      {"a link that stays inside",
       [&] {
         copy_standin(runtime_dir() / "libexec" / "ollama");
         fs::create_symlink("../libexec/ollama", runtime_dir() / "bin" / "ollama");
       },
       "bin/ollama", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(runtime_dir());
    fs::create_directories(runtime_dir() / "bin");
    fs::remove(data_dir() / "logs" / "ollama.log");
    row.lay_out();
    const fs::path found = runtime_dir() / row.found;

    ensure_ollama(app);
    EXPECT_EQ(logged("binario ollama fuera de la carpeta del motor: " + found.native() + " -> " +
                     fs::canonical(outside).native()),
              row.refused)
        << launcher_log();
    EXPECT_EQ(logged("Arrancando Ollama portable existente: " + found.native()), !row.refused);
    EXPECT_EQ(logged("Arrancando Ollama del PATH (la app lo detendra al cerrar)"), row.refused);
    EXPECT_TRUE(recorded_pid());
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(marker));

    stop_recorded_server();
    EXPECT_TRUE(eventually([] { return port_bindable(OLLAMA_PORT); }, std::chrono::seconds(10)));
  }
}

TEST_F(EnsureTest, NothingFoundDownloadsTheBuiltInArchive) {
  // No network here: the download fails and the final warning shows.
  ensure_ollama(app);
  EXPECT_TRUE(contains(launcher_log(), "Descargando https://github.com/ollama/ollama/releases/latest/download/ollama-linux-"));
  EXPECT_TRUE(contains(launcher_log(), "No se pudo instalar Ollama portable: descarga Ollama: "));
  EXPECT_EQ(published().back(),
            (Published{"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
  EXPECT_FALSE(recorded_pid());
}

TEST_F(EnsureTest, SpawnFailureLeavesStatusAtStarting) {
  EXPECT_FALSE(start_ollama(app, home.path() / "no" / "ollama"));
  EXPECT_TRUE(contains(launcher_log(), "No se pudo iniciar ollama serve: "));
  EXPECT_EQ(published(), (std::vector<Published>{{"ollama", "Iniciando el motor local...", -1}}));
  EXPECT_FALSE(recorded_pid());
}

TEST_F(EnsureTest, ServerStartedDuringShutdownIsStoppedAtOnce) {
  shutdown_app(app, "test");
  EXPECT_FALSE(start_ollama(app, standin_runtime_path()));
  EXPECT_FALSE(recorded_pid());
  const std::string prefix = "start_ollama: cierre en curso; se detiene Ollama recien iniciado (pid ";
  const std::string text = launcher_log();
  const size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos);
  const auto pid = static_cast<uint32_t>(std::stoul(text.substr(at + prefix.size())));
  EXPECT_FALSE(alive(pid));
  // Never recorded as started for the app's lifetime: it goes through the runtime's stop step at once.
  EXPECT_FALSE(contains(text, "se detendra al cerrar la app"));
  EXPECT_TRUE(contains(text, "kill_ollama_child: terminando Ollama iniciado por Moorland (pid " +
                                 std::to_string(pid) + ")\n"));
  EXPECT_TRUE(contains(text, "kill_ollama_child: OK\n"));
  EXPECT_TRUE(app.pending_stops.copy().empty());
  EXPECT_TRUE(port_bindable(OLLAMA_PORT));
}

// Its port is held by a peer that accepts and never answers, so the server
// exits at once: its exit ends the wait, also the request under way to the
// silent peer, and is collected there. The runner it left keeps its mark and
// is stopped through it.
TEST_F(EnsureTest, ServerThatExitsEndsTheWaitAndWhatItLeftIsStoppedThroughItsMark) {
  const int silent = listen_on(OLLAMA_PORT);
  ASSERT_GE(silent, 0);
  EXPECT_FALSE(start_ollama(app, standin_runtime_path()));
  const std::optional<uint32_t> pid = recorded_pid();
  ASSERT_TRUE(pid) << "it stays recorded for the stop";
  EXPECT_TRUE(logged("Ollama salio antes de responder: exit status: 1")) << launcher_log();
  EXPECT_FALSE(contains(launcher_log(), "no respondio a tiempo"));
  EXPECT_FALSE(process_present(*pid)) << "its exit was collected, no zombie is left";
  const std::optional<uint32_t> runner = runner_pid();
  ASSERT_TRUE(runner);
  EXPECT_TRUE(alive(*runner));

  shutdown_app(app, "test");
  EXPECT_FALSE(alive(*runner));
  EXPECT_TRUE(logged("kill_ollama_child: OK"));
  ::close(silent);
}

// Once the server's exit is collected, its pid and the group id it led can
// pass to another process: the stop signals neither by number.
TEST_F(EnsureTest, CollectedServerPidTakenByAnotherProcessIsLeftAlone) {
  // A runner would keep the server's group, and so its pid, in use.
  ::unsetenv("OLLAMA_FAKE_RUNNER_FILE");
  const int silent = listen_on(OLLAMA_PORT);
  ASSERT_GE(silent, 0);
  EXPECT_FALSE(start_ollama(app, standin_runtime_path()));
  const std::optional<uint32_t> pid = recorded_pid();
  ASSERT_TRUE(pid);
  SpawnOptions group_leader = command("sleep", {"30"});
  group_leader.new_process_group = true;
  std::optional<ChildProcess> taker = start_with_pid(*pid, group_leader);
  ASSERT_TRUE(taker) << "pid " << *pid << " could not be handed to another process";

  shutdown_app(app, "test");
  EXPECT_TRUE(alive(*pid)) << "the process that took the pid was signalled";
  EXPECT_TRUE(logged("kill_ollama_child: OK"));
  ASSERT_TRUE(taker->kill());
  ASSERT_TRUE(taker->wait());
  ::close(silent);
}

// A portable copy whose "--version" never ends is stopped at the probe's
// limit, with what it started, and start-up goes on with the runtime on PATH.
TEST_F(EnsureTest, VersionProbeThatNeverEndsIsStoppedAndStartUpGoesOn) {
  const fs::path hanging_child = home.path() / "hanging-child.pid";
  write_file(runtime_dir() / "ollama",
             "#!/bin/sh\nsleep 60 &\necho $! > '" + hanging_child.native() + "'\nwait\n");
  fs::create_symlink(standin_runtime_path(), path_dir() / "ollama");
  ensure_ollama(app);

  EXPECT_TRUE(logged("probe_version: " + (runtime_dir() / "ollama").native() +
                     " --version no termino en 10 s; se detuvo y cuenta como fallido"))
      << launcher_log();
  EXPECT_FALSE(contains(launcher_log(), "Arrancando Ollama portable existente"));
  EXPECT_TRUE(logged("Arrancando Ollama del PATH (la app lo detendra al cerrar)"));
  const std::string child = read_file(hanging_child);
  ASSERT_TRUE(child.ends_with('\n'));
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<uint32_t>(std::stoul(child))); }, std::chrono::seconds(10)))
      << "the probe's own child";
  expect_stopped_at_shutdown();
}

// A close while the server has not answered yet: the stop takes it from its
// slot and ends it, which ends the wait; the line says who ended it.
TEST_F(EnsureTest, ShutdownDuringTheReadinessWaitEndsItAndSaysWhy) {
  ::setenv("OLLAMA_FAKE_NO_LISTEN", "1", 1);
  bool started = true;
  std::thread starting([&] { started = start_ollama(app, standin_runtime_path()); });
  const bool recorded = eventually([&] { return recorded_pid().has_value(); }, std::chrono::seconds(10));
  shutdown_app(app, "test");
  starting.join();
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(started);
  EXPECT_TRUE(logged("Ollama salio antes de responder: lo detuvo el cierre de la app")) << launcher_log();
  EXPECT_TRUE(logged("kill_ollama_child: OK"));
  EXPECT_FALSE(contains(launcher_log(), "no respondio a tiempo"));
}

TEST_F(EnsureTest, ServerThatNeverAnswersStaysRecordedAndIsStopped) {
  ::setenv("OLLAMA_FAKE_NO_LISTEN", "1", 1);
  const auto began = Clock::now();
  EXPECT_FALSE(start_ollama(app, standin_runtime_path()));
  EXPECT_GE(Clock::now() - began, std::chrono::seconds(20));
  EXPECT_TRUE(logged("Ollama arranco pero /api/tags no respondio a tiempo"));
  expect_stopped_at_shutdown();
}

}  // namespace
}  // namespace larkspur::testing
