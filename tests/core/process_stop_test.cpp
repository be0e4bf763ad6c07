#include "core/process_stop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/config.h"
#include "main/run_events.h"
#include "platform/sysinfo.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/raw_server.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace larkspur {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::command;
using testing::count_of;
using testing::listen_on;
using testing::RawServer;
using testing::launcher_log;
using testing::spawn_standin;
using testing::TempHome;
using testing::vanished_pid;
using testing::wait_until_accepts;
using testing::wait_until_gone;

// The pid of a process that existed and is gone (started, ended and collected).
std::string pid_text(uint32_t pid) { return std::to_string(pid); }

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Whether this process has a child that ended and was not collected.
bool zombie_child_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST(LsofOutput, OnePidPerLineAnythingElseSkipped) {
  struct Case {
    std::string output;
    std::vector<uint32_t> pids;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"4312\n", {4312}},
      {"0\n\n-5\n+\n4294967296\n99999999999999999999\n", {}},
      {"+4312\n 4312 \r\n\t4312\n", {4312, 4312, 4312}},
      {"12\n7\n12", {12, 7, 12}},
      {"4294967295\n", {4294967295u}},
      {"++4\n4 5\n0x10\n1e3\n12abc\n+-3\n", {}},
      {std::string("\xff\xfe\n\x00\n88\n", 8), {88}},
      {"COMMAND   PID USER\nlsof: WARNING: can't stat()\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lsof_pids(c.output), c.pids) << "output: " << c.output;
}

TEST(PendingRegister, SameStopIsLabelAndPid) {
  App app;
  add_pending_stop(app, {"kill_backend_child", 10, 7860});
  add_pending_stop(app, {"kill_backend_child", 10, std::nullopt});  // same stop, other port: no change
  add_pending_stop(app, {"kill_ollama_child", 10, 11434});
  add_pending_stop(app, {"kill_backend_child", 11, 7860});
  auto stops = app.pending_stops.copy();
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[0].port, std::optional<uint16_t>(7860));

  remove_pending_stop(app, {"kill_backend_child", 10, 1});
  stops = app.pending_stops.copy();
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_STREQ(stops[0].label, "kill_ollama_child");
  EXPECT_EQ(stops[1].pid, 11u);
  remove_pending_stop(app, {"kill_backend_child", 99, 1});
  EXPECT_EQ(app.pending_stops.copy().size(), 2u);
}

TEST(PendingRegister, WaitOnEmptyRegisterAndOnGoneProcesses) {
  TempHome home;
  App app;
  auto started = Clock::now();
  wait_pending_stops(app);
  EXPECT_LT(since(started), 100ms) << "no sleep";
  EXPECT_EQ(launcher_log(), "");

  add_pending_stop(app, {"kill_backend_child", vanished_pid(), std::nullopt});
  add_pending_stop(app, {"kill_ollama_child", vanished_pid(), 11434});
  wait_pending_stops(app);
  EXPECT_TRUE(app.pending_stops.copy().empty());
  EXPECT_EQ(launcher_log(), "");
}

// A gone process whose port stays busy leaves at the sixth pass; a live one
// is probed in each of the 25 passes and once more for the warning, and stays.
TEST(PendingRegister, PassesOverABusyPort) {
  TempHome home;
  App app;
  // A probe of a busy port connects once: the server counts the probes.
  RawServer busy;
  const uint16_t port = busy.port();

  auto started = Clock::now();
  add_pending_stop(app, {"kill_backend_child", vanished_pid(), port});
  wait_pending_stops(app);
  EXPECT_GE(since(started), 600ms) << "a pause after each of the six passes";
  EXPECT_EQ(busy.wait_for_connections(6), 6u);
  EXPECT_TRUE(app.pending_stops.copy().empty());
  EXPECT_EQ(launcher_log(), "");

  auto sleeper = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(sleeper);
  auto pid = static_cast<uint32_t>(sleeper->pid());
  started = Clock::now();
  add_pending_stop(app, {"kill_backend_child", pid, port});
  wait_pending_stops(app);
  EXPECT_GE(since(started), 2500ms);
  EXPECT_EQ(busy.wait_for_connections(6 + 26), 6u + 26u);
  auto left = app.pending_stops.copy();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, pid);
  EXPECT_EQ(launcher_log(), "WARNING cierre pendiente kill_backend_child: pid_dead=false port_released=false pid=" +
                                     pid_text(pid) + " port=Some(" + std::to_string(port) + ")\n");
  ASSERT_TRUE(sleeper->kill());
  ASSERT_TRUE(sleeper->wait());
}

TEST(WaitForStop, EachOutcomeWithItsLineItsProbesAndItsPauses) {
  TempHome home;
  App app;
  uint32_t gone = vanished_pid();
  // A probe of a busy port connects once: the server counts the probes.
  RawServer busy;
  const std::string busy_port = "Some(" + std::to_string(busy.port()) + ")";
  auto sleeper = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(sleeper);
  auto alive_pid = static_cast<uint32_t>(sleeper->pid());

  struct Case {
    PendingStop stop;
    std::string line;
    size_t probes_of_busy_port;
    std::chrono::milliseconds at_least;  // a pause after each probe that did not end the wait
  };
  const std::vector<Case> cases = {
      {{"kill_backend_child", gone, std::nullopt},
       "kill_backend_child: pid=" + pid_text(gone) + " terminado; puerto None sin listener y enlazable\n", 0, 0ms},
      {{"kill_ollama_child", gone, 7860},
       "kill_ollama_child: pid=" + pid_text(gone) + " terminado; puerto Some(7860) sin listener y enlazable\n", 0, 0ms},
      {{"kill_backend_child", gone, busy.port()},
       "kill_backend_child: pid=" + pid_text(gone) + " muerto; se cierra sin esperar el puerto " + busy_port + "\n", 6,
       500ms},
      {{"kill_backend_child", alive_pid, busy.port()},
       "WARNING kill_backend_child: espera agotada pid_dead=false port_released=false pid=" + pid_text(alive_pid) +
           " port=" + busy_port + "\n",
       25, 2500ms},
  };
  size_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(data_dir() / "logs" / "ollama.log");
    add_pending_stop(app, c.stop);
    auto started = Clock::now();
    wait_for_stop(app, c.stop);
    auto took = since(started);
    EXPECT_EQ(launcher_log(), c.line);
    EXPECT_TRUE(app.pending_stops.copy().empty());
    EXPECT_EQ(busy.wait_for_connections(counted + c.probes_of_busy_port) - counted, c.probes_of_busy_port);
    counted += c.probes_of_busy_port;
    EXPECT_GE(took, c.at_least);
    if (c.at_least == 0ms) {
      EXPECT_LT(took, 100ms) << "the first probe comes without a pause";
    }
  }
  ASSERT_TRUE(sleeper->kill());
  ASSERT_TRUE(sleeper->wait());
}

// The membership rule on a made-up table. The launcher (100) was started by a
// script (50); 60 is the script's other process. The backend is 200; 201,
// 230 and 240 carry its mark and left its tree; 250 is below a marked process
// but cleared its environment; 300 is a runtime nobody marked for this stop.
TEST(StopMembers, TheChildsTreeAndWhatCarriesItsMarkWithAllBelowThem) {
  auto entry = [](uint32_t pid, uint32_t ppid, uint32_t pgid, uint32_t sid) {
    return ProcessEntry{pid, ppid, pgid, sid, 1, false};
  };
  ProcessTable table{100, {
      entry(1, 0, 1, 1),
      entry(50, 1, 50, 50),       // the script
      entry(60, 50, 50, 50),      // its sleep, in the launcher's group
      entry(100, 50, 50, 50),     // the launcher
      entry(200, 100, 50, 50),    // the backend
      entry(201, 1, 201, 201),    // a helper in a session of its own, its parent gone
      entry(202, 200, 50, 50),    // the backend's child
      entry(203, 202, 203, 50),   // and grandchild, in a group of its own
      entry(230, 1, 50, 50),      // left in the launcher's group
      entry(240, 1, 203, 50),     // joined the group of 203, its parent gone
      entry(250, 201, 201, 201),  // below 201, without the mark
      entry(300, 100, 300, 50),   // a runtime
      entry(301, 300, 300, 50),
  }};
  auto pids = [](const std::vector<ProcessEntry>& members) {
    std::vector<uint32_t> out;
    for (const ProcessEntry& member : members) out.push_back(member.pid);
    return out;
  };
  struct Case {
    const char* name;
    std::optional<uint32_t> root;
    std::vector<uint32_t> marked;
    std::vector<uint32_t> members;
  };
  const std::vector<Case> cases = {
      {"the live tree alone", 200, {}, {200, 202, 203}},
      {"the tree and the marked", 200, {201, 202, 230, 240}, {200, 201, 202, 203, 230, 240, 250}},
      {"the child collected: the marked alone", std::nullopt, {201, 230}, {201, 230, 250}},
      {"a root that is no longer in the table", 209, {240}, {240}},
      {"nothing marked, no root", std::nullopt, {}, {}},
      {"never the launcher, nor anything by way of it", 50, {}, {50, 60}},
  };
  for (const Case& c : cases) EXPECT_EQ(pids(stop_members(table, c.root, c.marked)), c.members) << c.name;
}

TEST(BackendStop, EmptySlotDoesNothing) {
  TempHome home;
  App app;
  kill_backend_state(app, 7860);
  EXPECT_EQ(launcher_log(), "");
  EXPECT_TRUE(app.pending_stops.copy().empty());
}

// The stopping process plays a launcher started from a script: not a group
// leader, its group and session shared with the script's other processes,
// which are not below it: one listens on [::1]:7860 and on 127.0.0.1:7861,
// one sleeps.
class StopBesideStrangers : public ::testing::Test {
 protected:
  void SetUp() override {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t script = ::fork();
    ASSERT_GE(script, 0);
    if (script == 0) run_script(report[1]);
    ::close(report[1]);
    pid_t started[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], started, sizeof started), static_cast<ssize_t>(sizeof started));
    ::close(report[0]);
    listener_ = started[0];
    sleeper_ = started[1];
    ASSERT_EQ(::waitpid(script, nullptr, 0), script);
    ASSERT_EQ(::setpgid(0, script), 0);

    ASSERT_NE(::getpgrp(), ::getpid()) << "not a group leader";
    ProcessTable table = scan_processes();
    for (pid_t stranger : {listener_, sleeper_}) {
      const ProcessEntry* entry = table.find(static_cast<uint32_t>(stranger));
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->pgid, static_cast<uint32_t>(::getpgrp())) << "in the launcher's group";
      EXPECT_EQ(entry->sid, static_cast<uint32_t>(::getsid(0))) << "in the launcher's session";
    }
  }
  void TearDown() override {
    for (pid_t stranger : {listener_, sleeper_}) {
      if (stranger <= 0) continue;
      ::kill(stranger, SIGKILL);
      // Not this process's children: the first process collects them.
      EXPECT_TRUE(testing::eventually([&] { return !alive(static_cast<uint32_t>(stranger)); }, 5s));
    }
  }

  // The script: leads a group, starts the two strangers in it, reports their pids and leaves.
  [[noreturn]] static void run_script(int report) {
    ::setpgid(0, 0);
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(1);
    pid_t listener = ::fork();
    if (listener == 0) {
      int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
      int only_v6 = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(7860);
      address.sin6_addr = in6addr_loopback;
      int v4 = listen_on(7861);
      if (::bind(v6, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(v6, 8) != 0 || v4 < 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "l", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) ::_exit(1);
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_t started[2] = {listener, sleeper};
    (void)!::write(report, started, sizeof started);
    ::_exit(0);
  }

  void expect_strangers_untouched() {
    EXPECT_TRUE(alive(static_cast<uint32_t>(listener_))) << "the listener on [::1]:7860";
    EXPECT_TRUE(alive(static_cast<uint32_t>(sleeper_))) << "the sleep";
  }

  pid_t listener_ = -1;
  pid_t sleeper_ = -1;
};

// Each kind of backend is stopped with nothing of it left (nothing it started
// since, wherever it went and whatever its environment holds), nothing of it
// waiting to be collected and its port free, in less than twice the stop's
// bound of about 3 s; nothing else is touched. A daemon started the way the
// README says outlives the stop.
TEST_F(StopBesideStrangers, EveryKindOfBackendIsStoppedWholeAndNoStrangerIsTouched) {
  struct Case {
    const char* name;
    EnvVars knobs;
    bool parent_leaves_first = false;
    bool unpacks = false;
    bool few_descriptors = false;  // the stop runs with a desktop's soft limit of 1,024 descriptors
    bool daemon = false;           // `my-daemon` is on its PATH, and outlives the stop
    const char* runs_once_set = nullptr;  // a command line that shows the backend's script has set itself up
  };
  // 3,000 sparse files of 50 KiB (150 MB as the folder's size), removed at
  // the pace of a disk freeing that much.
  const EnvVars large_bundle = {{"STANDIN_UNPACK_FILES", "3000"}, {"STANDIN_UNPACK_FILE_KB", "50"},
                                {"STANDIN_CLEANUP_MS", "600"}};
  auto with = [](EnvVars knobs, const EnvVars& more) {
    knobs.insert(knobs.end(), more.begin(), more.end());
    return knobs;
  };
  auto shell_child = [](const char* line) { return EnvVars{{"STANDIN_SHELL_CHILD", line}}; };
  const EnvVars passes_term_on = {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}};
  const std::vector<Case> cases = {
      {"obeys TERM", {}},
      {"ignores TERM", {{"STANDIN_IGNORE_TERM", "1"}}},
      {"one-file", {{"STANDIN_ONEFILE", "1"}}},
      {"one-file ignoring TERM", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}}},
      {"one-file whose parent already exited", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_EXIT_AFTER_MS", "100"}}, true},
      {"starter whose server runs in a session of its own", {{"STANDIN_SETSID_SERVER", "1"}}},
      {"group leader that left a helper in its group", {{"STANDIN_GROUP_HELPER", "1"}}},
      {"bootloader passing TERM on to a server that ignores it", passes_term_on, false, true},
      {"large bootloader whose removal outlasts a short grace", with(passes_term_on, large_bundle), false, true},
      {"large bootloader whose server obeys TERM", with({{"STANDIN_ONEFILE", "1"}}, large_bundle), false, true},
      {"starter that starts its server and a helper and exits", {{"STANDIN_STARTER_EXITS", "1"}}, true},
      {"helper left by a subshell", {{"STANDIN_SUBSHELL_HELPER", "1"}}},
      {"helper in a session of its own that never listens", {{"STANDIN_SETSID_HELPER", "1"}}},
      {"helper that joined another group, its parent gone", {{"STANDIN_JOIN_GROUP", "1"}}},
      {"child without the mark of a helper that TERM ended", {{"STANDIN_BARE_GRANDCHILD", "1"}}},
      {"backend that ignores TERM and starts a helper every 10 ms",
       {{"STANDIN_IGNORE_TERM", "1"}, {"STANDIN_FORK_EVERY_MS", "10"}}},
      {.name = "1,500 helpers, a third orphaned and a third in sessions of their own",
       .knobs = {{"STANDIN_HELPERS", "1500"}},
       .few_descriptors = true},
      {.name = "child that clears its environment, ignores TERM and keeps starting children",
       .knobs = shell_child("env -i sh -c \"trap '' TERM; while :; do sleep 1050 & sleep 0.02; done\""),
       .runs_once_set = "sleep 1050"},
      {.name = "chain that ignores TERM and starts a new chain whenever a child of it ends",
       .knobs = shell_child(testing::kRespawningChain),
       .runs_once_set = testing::kRespawningChainLeaf},
      {.name = "child that, once its own child has ended, starts one without its environment and ends",
       .knobs = shell_child("trap '' TERM; sleep 1060; env -i sleep 1070 & exec sleep 0.5"),
       .runs_once_set = "sleep 1060"},
      {.name = "daemon started as the README says",
       .knobs = shell_child("setsid -f env -u LARKSPUR_OWNER my-daemon"),
       .daemon = true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TempHome home;
    App app;
    const std::filesystem::path unpack_dir = home.path() / "unpack";
    std::filesystem::create_directories(unpack_dir);
    // Every process of the backend inherits this, so what is left of it can be found.
    const std::string marker = std::to_string(::getpid()) + "-" + std::to_string(i);
    EnvVars knobs = c.knobs;
    knobs.emplace_back("STANDIN_CASE", marker);
    if (c.unpacks) knobs.emplace_back("STANDIN_UNPACK_DIR", unpack_dir.string());
    const std::filesystem::path daemon_pid = home.path() / "daemon.pid";
    if (c.daemon) {
      // It writes its pid once it runs without the mark, then becomes a long sleep.
      testing::write_file(home.path() / "bin" / "my-daemon",
                          "#!/bin/sh\necho $$ > \"$HOME/daemon.pid.new\" && mv \"$HOME/daemon.pid.new\" \"$HOME/daemon.pid\"\n"
                          "exec sleep 1200\n");
      knobs.emplace_back("PATH", (home.path() / "bin").string() + ":" + std::getenv("PATH"));
    }
    const std::vector<uint32_t> before = testing::live_processes();
    auto spawned = spawn_standin(7860, knobs);
    uint32_t pid = spawned.child.pid();
    ASSERT_TRUE(wait_until_accepts(7860));
    if (c.parent_leaves_first) {
      ASSERT_TRUE(wait_until_gone(pid)) << "the parent is gone, its server stays";
      ASSERT_TRUE(testing::port_accepts(7860));
    }
    if (c.unpacks) {
      ASSERT_FALSE(std::filesystem::is_empty(unpack_dir));
    }
    if (c.runs_once_set) {
      ASSERT_TRUE(testing::eventually([&] { return testing::process_running(c.runs_once_set); }, 10s));
    }
    std::vector<pid_t> left_as_meant;
    if (c.daemon) {
      ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(daemon_pid); }, 10s));
      left_as_meant.push_back(static_cast<pid_t>(std::stol(testing::read_file(daemon_pid))));
    }
    { ChildEventStream relay_gone = std::move(spawned.events); }
    app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });

    const auto started = Clock::now();
    {
      std::optional<testing::SoftDescriptorLimit> desktop_limit;
      if (c.few_descriptors) desktop_limit.emplace(1024);
      kill_backend_state(app, 7860);
    }
    EXPECT_LT(since(started), 6s);

    EXPECT_EQ(testing::processes_with_env("STANDIN_CASE", marker), left_as_meant);
    std::vector<pid_t> started_since;
    for (uint32_t live : testing::live_processes()) {
      if (!std::binary_search(before.begin(), before.end(), live)) started_since.push_back(static_cast<pid_t>(live));
    }
    EXPECT_EQ(started_since, left_as_meant) << "also what carries neither the mark nor STANDIN_CASE";
    EXPECT_FALSE(zombie_child_left()) << "nothing of the backend waits here to be collected";
    int probe = listen_on(7860);
    EXPECT_GE(probe, 0) << "the port is free";
    ::close(probe);
    if (c.unpacks) {
      EXPECT_TRUE(std::filesystem::is_empty(unpack_dir)) << "the bootloader removed what it unpacked";
      std::filesystem::remove_all(unpack_dir);
    }
    EXPECT_FALSE(app.backend.copy());
    EXPECT_TRUE(app.pending_stops.copy().empty());
    EXPECT_EQ(launcher_log(),
              "kill_backend_child: terminando sidecar backend (pid=" + pid_text(pid) + ")\n" +
                  "kill_backend_child: pid=" + pid_text(pid) + " terminado; puerto Some(7860) sin listener y enlazable\n" +
                  "kill_backend_child: OK\n");
    expect_strangers_untouched();
    for (pid_t daemon : left_as_meant) {
      ::kill(daemon, SIGKILL);
      EXPECT_TRUE(wait_until_gone(static_cast<uint32_t>(daemon)));
    }
  }
}

// "WARNING <step>: N procesos propios siguen vivos": N; nothing for any other line.
std::optional<size_t> own_left_count(const std::string& line, const std::string& step) {
  const std::string head = "WARNING " + step + ": ";
  const std::string tail = " procesos propios siguen vivos";
  if (!line.starts_with(head) || !line.ends_with(tail) || line.size() <= head.size() + tail.size()) return std::nullopt;
  const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(number);
}

// Own processes that a stop cannot end are counted: a supervisor outside it
// (no member, unmarked) starts the next of them before the last one has
// finished dying, so that each round meets one and the last scan finds one
// alive. The backend's stop and the shutdown say how many are left instead
// of reporting success, within the same bound.
TEST_F(StopBesideStrangers, OwnProcessesLeftAliveAreCountedInsteadOfReportedEnded) {
  TempHome home;
  App app;
  auto spawned = spawn_standin(7860);
  ASSERT_TRUE(wait_until_accepts(7860));
  { ChildEventStream relay_gone = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  const std::string mark = spawned.child.mark();
  const size_t split = mark.find('=');
  ASSERT_NE(split, std::string::npos);
  const std::string name = mark.substr(0, split);
  auto marked = [&] { return testing::processes_with_env(name, mark.substr(split + 1)); };
  // More processes than a stop has rounds.
  auto keeper_options = command(std::string(LARKSPUR_BINARY_DIR) + "/fixtures/mark_keeper", {name, "12"});
  keeper_options.env = {{"_" + name, mark.substr(split + 1)}};
  keeper_options.new_process_group = true;
  auto keeper = spawn(keeper_options);
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(testing::eventually([&] { return marked().size() == 2; }, 10s)) << "the backend and the keeper's first";

  const auto started = Clock::now();
  shutdown_app(app, "exit");
  EXPECT_LT(since(started), 6s);

  const std::vector<std::string> lines = testing::launcher_log_lines();
  std::optional<size_t> backend_left;
  for (const std::string& line : lines) {
    EXPECT_NE(line, "kill_backend_child: OK");
    if (auto count = own_left_count(line, "kill_backend_child")) backend_left = count;
  }
  ASSERT_TRUE(backend_left) << testing::launcher_log();
  EXPECT_GE(*backend_left, 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(own_left_count(lines.back(), "shutdown_app"), backend_left) << lines.back();

  // The keeper and everything it started, shown or waiting, are in its group.
  ::kill(-keeper->pid(), SIGKILL);
  EXPECT_TRUE(keeper->wait());
  EXPECT_TRUE(testing::eventually([&] { return marked().empty(); }, 10s));
  expect_strangers_untouched();
}

// A busy port the launcher does not own is left to its owner: the stop says so.
TEST_F(StopBesideStrangers, ListenerThatIsNotOursIsNeverSignalled) {
  TempHome home;
  App app;
  auto spawned = spawn_standin(7860);
  uint32_t pid = spawned.child.pid();
  ASSERT_TRUE(wait_until_accepts(7860));
  { ChildEventStream relay_gone = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  kill_backend_state(app, 7861);

  expect_strangers_untouched();
  EXPECT_TRUE(testing::port_accepts(7861));
  EXPECT_FALSE(process_present(pid));
  EXPECT_EQ(count_of(launcher_log(), "kill_backend_child: pid=" + pid_text(pid) +
                                              " muerto; se cierra sin esperar el puerto Some(7861)\n"),
            1u);
}

// The stop asks the backend's handle, not its pid: no signal, no wait, no warning.
TEST(BackendStop, ReapedBackendPidTakenByAnotherProcessIsLeftAlone) {
  TempHome home;
  App app;
  auto spawned = spawn_standin(7860, {{"STANDIN_EXIT_AFTER_MS", "100"}});
  const uint32_t pid = spawned.child.pid();
  { ChildEventStream relay_gone = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  ASSERT_TRUE(wait_until_gone(pid)) << "the process plugin collects the exit";

  std::optional<ChildProcess> taker = testing::start_with_pid(pid, command("sleep", {"30"}));
  ASSERT_TRUE(taker) << "pid " << pid << " could not be handed to another process";

  kill_backend_state(app, 7860);

  EXPECT_TRUE(alive(pid)) << "the process that took the pid was signalled";
  EXPECT_EQ(launcher_log(), "kill_backend_child: terminando sidecar backend (pid=" + pid_text(pid) + ")\n" +
                                     "kill_backend_child: pid=" + pid_text(pid) +
                                     " terminado; puerto Some(7860) sin listener y enlazable\n" +
                                     "kill_backend_child: OK\n");
  ASSERT_TRUE(taker->kill());
  ASSERT_TRUE(taker->wait());
}

}  // namespace
}  // namespace larkspur
