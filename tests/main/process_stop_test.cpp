#include "main/process_stop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "main/config.h"
#include "platform/sysinfo.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::count_of;
using testing::listen_on;
using testing::read_launcher_log;
using testing::command;
using testing::spawn_standin;
using testing::TempHome;
using testing::wait_until_accepts;
using testing::wait_until_gone;

// The pid of a process that existed and is gone (started, ended and collected).
uint32_t vanished_pid() {
  // Waiting on the child collects its exit, so the pid returned below no longer names a live
  // process of ours.
  auto child = spawn(command("true"));
  EXPECT_TRUE(child);
  EXPECT_TRUE(child->wait());
  return static_cast<uint32_t>(child->pid());
}

std::string pid_text(uint32_t pid) { return std::to_string(pid); }

// A line counts only if, after surrounding whitespace and at most one leading '+' are dropped, it
// is all decimal digits, nonzero and within uint32_t. So "+4312", " 4312 \r" and "\t4312" each
// give 4312, while 4294967296 (one past the uint32_t maximum), 0, "-5", "++4", "0x10", "1e3" and
// "12abc" are skipped. Duplicates are kept in order, and a last line with no newline still counts.
TEST(LsofOutput, OnePidPerLineAnythingElseSkipped) {
  struct Case {
    std::string output;
    std::vector<uint32_t> pids;
  };
  // The explicit length 8 keeps the embedded NUL byte in the string, so the parser must skip that
  // line and still find 88 after it.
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

// A stop is identified by label plus pid, and the port plays no part. The second add matches the
// first and changes nothing, so the first entry keeps port 7860. A different label or a different
// pid makes a new entry, which gives three in all.
TEST(PendingRegister, SameStopIsLabelAndPid) {
  App app;
  add_pending_stop(app, {"kill_backend_child", 10, 7860});
  add_pending_stop(app, {"kill_backend_child", 10, std::nullopt});  // same stop, other port: no change
  add_pending_stop(app, {"kill_ollama_child", 10, 11434});
  add_pending_stop(app, {"kill_backend_child", 11, 7860});
  auto stops = app.pending_stops.copy();
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[0].port, std::optional<uint16_t>(7860));

  // Removal also matches on label and pid only, so port 1 here still removes the entry with port
  // 7860. The remaining entries keep their order, and removing a pair that is not present (pid 99)
  // leaves the register as it was.
  remove_pending_stop(app, {"kill_backend_child", 10, 1});
  stops = app.pending_stops.copy();
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_STREQ(stops[0].label, "kill_ollama_child");
  EXPECT_EQ(stops[1].pid, 11u);
  remove_pending_stop(app, {"kill_backend_child", 99, 1});
  EXPECT_EQ(app.pending_stops.copy().size(), 2u);
}

// With nothing registered, the wait returns at once and logs nothing. Stops whose pid is gone and
// whose port has no listener (11434 is never bound here) are dropped without a line.
TEST(PendingRegister, WaitOnEmptyRegisterAndOnGoneProcesses) {
  TempHome home;
  App app;
  auto started = std::chrono::steady_clock::now();
  wait_pending_stops(app);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100)) << "no sleep";
  EXPECT_EQ(read_launcher_log(), "");

  add_pending_stop(app, {"kill_backend_child", vanished_pid(), std::nullopt});
  add_pending_stop(app, {"kill_ollama_child", vanished_pid(), 11434});
  wait_pending_stops(app);
  EXPECT_TRUE(app.pending_stops.copy().empty());
  EXPECT_EQ(read_launcher_log(), "");
}

// After the wait, only the live pid's stop stays registered, and exactly one warning is logged for
// it. With no port to check, port_released is reported true and the port prints as None. The gone
// pid's stop is removed silently.
TEST(PendingRegister, AliveStopStaysAfterTheFinalWarning) {
  TempHome home;
  App app;
  auto alive = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(alive);
  auto pid = static_cast<uint32_t>(alive->pid());
  uint32_t gone = vanished_pid();
  add_pending_stop(app, {"kill_backend_child", pid, std::nullopt});
  add_pending_stop(app, {"kill_ollama_child", gone, 11434});
  wait_pending_stops(app);
  auto left = app.pending_stops.copy();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, pid);
  EXPECT_EQ(read_launcher_log(), "WARNING cierre pendiente kill_backend_child: pid_dead=false port_released=true pid=" +
                                     pid_text(pid) + " port=None\n");
  ASSERT_TRUE(alive->kill());
  ASSERT_TRUE(alive->wait());
}

// Each case covers one outcome. A gone pid with no port, or with free port 7860, reports
// terminated and port bindable. A gone pid whose port 7861 is held by this test's listener is
// closed without waiting for the port. A live pid times out with a WARNING. In every case the stop
// leaves the register.
TEST(WaitForStop, EachOutcomeLogsItsLineAndRemovesTheStop) {
  TempHome home;
  App app;
  uint32_t gone = vanished_pid();
  int busy = listen_on(7861);
  ASSERT_GE(busy, 0);
  auto alive = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(alive);
  auto alive_pid = static_cast<uint32_t>(alive->pid());

  struct Case {
    PendingStop stop;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"kill_backend_child", gone, std::nullopt},
       "kill_backend_child: pid=" + pid_text(gone) + " terminado; puerto None sin listener y enlazable\n"},
      {{"kill_ollama_child", gone, 7860},
       "kill_ollama_child: pid=" + pid_text(gone) + " terminado; puerto Some(7860) sin listener y enlazable\n"},
      {{"kill_backend_child", gone, 7861},
       "kill_backend_child: pid=" + pid_text(gone) + " muerto; se cierra sin esperar el puerto Some(7861)\n"},
      {{"kill_backend_child", alive_pid, 7860},
       "WARNING kill_backend_child: espera agotada pid_dead=false port_released=true pid=" + pid_text(alive_pid) +
           " port=Some(7860)\n"},
  };
  for (const auto& c : cases) {
    // Clearing the log file lets each case compare the log with its own single expected line.
    std::filesystem::remove(data_dir() / "logs" / "ollama.log");
    add_pending_stop(app, c.stop);
    wait_for_stop(app, c.stop);
    EXPECT_EQ(read_launcher_log(), c.line);
    EXPECT_TRUE(app.pending_stops.copy().empty());
  }
  close(busy);
  ASSERT_TRUE(alive->kill());
  ASSERT_TRUE(alive->wait());
}

// With an empty backend slot, the stop logs nothing and registers nothing.
TEST(BackendStop, EmptySlotDoesNothing) {
  TempHome home;
  App app;
  kill_backend_state(app, 7860);
  EXPECT_EQ(read_launcher_log(), "");
  EXPECT_TRUE(app.pending_stops.copy().empty());
}

// Each kind of backend is stopped with nothing of it left and its port free.
TEST(BackendStop, EveryKindOfBackendLeavesNothingBehind) {
  struct Case {
    const char* name;
    EnvVars knobs;
  };
  // Together these cases cover a child that obeys or ignores TERM, a one-file bundle whose forked
  // server holds the port, and a bundle whose parent exits on its own after 100 ms.
  const std::vector<Case> cases = {
      {"obeys TERM", {}},
      {"ignores TERM", {{"STANDIN_IGNORE_TERM", "1"}}},
      {"one-file", {{"STANDIN_ONEFILE", "1"}}},
      {"one-file ignoring TERM", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}}},
      {"one-file whose parent already exited", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_EXIT_AFTER_MS", "100"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    App app;
    auto spawned = spawn_standin(7860, c.knobs);
    uint32_t pid = spawned.child.pid();
    ASSERT_TRUE(wait_until_accepts(7860));
    // The process tree is captured before the stop, because orphaned members can no longer be
    // found from the pid afterwards.
    auto tree = process_tree(pid);
    // Only the last case has two knobs with the exit delay second. Sleeping 300 ms outlasts its
    // 100 ms exit, so the stop must reach a server whose parent is already gone.
    if (c.knobs.size() == 2 && c.knobs[1].first == "STANDIN_EXIT_AFTER_MS") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the parent is gone, its server stays
      ASSERT_TRUE(testing::port_accepts(7860));
    }
    { ChildEventStream relay_gone = std::move(spawned.events); }
    app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });

    kill_backend_state(app, 7860);

    // An orphaned server's exit is collected by init, a moment later.
    for (uint32_t member : tree) EXPECT_TRUE(wait_until_gone(member, std::chrono::seconds(2))) << "pid " << member;
    // Being able to bind 7860 proves that no member of the tree still listens there.
    int probe = listen_on(7860);
    EXPECT_GE(probe, 0) << "the port is free";
    close(probe);
    EXPECT_FALSE(app.backend.copy());
    EXPECT_TRUE(app.pending_stops.copy().empty());
    EXPECT_EQ(read_launcher_log(),
              "kill_backend_child: terminando sidecar backend (pid=" + pid_text(pid) + ")\n" +
                  "kill_backend_child: pid=" + pid_text(pid) + " terminado; puerto Some(7860) sin listener y enlazable\n" +
                  "kill_backend_child: OK\n");
  }
}

// Passing a port that our child does not hold (7861) must not make the stop signal the process
// that listens there.
TEST(BackendStop, ListenerThatIsNotOursIsNeverSignalled) {
  TempHome home;
  App app;
  // A listener on 7861 in a session of its own whose parent has left: not ours.
  auto options = command("setsid", {"-f", testing::standin_backend_path()});
  options.env = {{"PORT", "7861"}};
  options.out = StreamMode::Null;
  ASSERT_TRUE(run_and_wait(options));
  ASSERT_TRUE(wait_until_accepts(7861));
  std::string listed;
  // With -t, lsof prints only pids, one per line, which is the format parse_lsof_pids reads.
  ASSERT_TRUE(run_and_wait(command("lsof", {"-iTCP:7861", "-sTCP:LISTEN", "-t"}), &listed));
  auto foreign = parse_lsof_pids(listed);
  ASSERT_EQ(foreign.size(), 1u);
  ASSERT_FALSE(is_own_process(foreign[0]));

  auto spawned = spawn_standin(7860);
  uint32_t pid = spawned.child.pid();
  ASSERT_TRUE(wait_until_accepts(7860));
  { ChildEventStream relay_gone = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  // The port 7861 stays held by the foreign listener, so our dead child's stop closes without
  // waiting for it, exactly once.
  kill_backend_state(app, 7861);

  EXPECT_TRUE(process_present(foreign[0]));
  EXPECT_TRUE(testing::port_accepts(7861));
  EXPECT_FALSE(process_present(pid));
  EXPECT_EQ(count_of(read_launcher_log(), "kill_backend_child: pid=" + pid_text(pid) +
                                              " muerto; se cierra sin esperar el puerto Some(7861)\n"),
            1u);
  // The foreign listener is no child of this test, so it is killed by pid here and then waited for
  // until it is gone.
  kill(static_cast<pid_t>(foreign[0]), SIGKILL);
  EXPECT_TRUE(wait_until_gone(foreign[0]));
}

}  // namespace
}  // namespace larkspur
