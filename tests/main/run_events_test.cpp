/*
 * Drives on_run_event with window and app events and checks when a close is refused, when shutdown
 * starts, and what it writes and asks of the shell. RunEventTest inherits LauncherState for an App
 * wired to a FakeShell whose exit_codes record exit requests. started_ago backdates
 * bootstrap_started, and send runs one RunEvent through on_run_event and returns it so
 * refuse_close can be read. Cases that need a just-started app build their own LauncherState
 * inside the loop. The last test starts real children on the backend port and OLLAMA_PORT and
 * checks that repeated stop events run shutdown once and free both ports.
 */
#include "main/run_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/process_stop.h"
#include "runtime/locations.h"
#include "support/files.h"
#include "support/launcher_state.h"
#include "support/sockets.h"

namespace larkspur {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::count_lines_starting;
using testing::FakeShell;
using testing::launcher_log_lines;
using testing::wait_until_accepts;

using std::chrono::milliseconds;

class RunEventTest : public ::testing::Test, protected testing::LauncherState {
 protected:
  void started_ago(milliseconds elapsed) {
    // Setting the start time into the past stands in for real waiting before the close guard
    // checks elapsed time.
    app.bootstrap_started.with([&](Clock::time_point& t) { t = Clock::now() - elapsed; });
  }
  // The event is returned because on_run_event reports its refusal through the event's
  // refuse_close field.
  RunEvent send(RunEvent::Kind kind, std::string window = "") {
    RunEvent event{kind, std::move(window)};
    on_run_event(app, event);
    return event;
  }
};

struct GuardCase {
  milliseconds elapsed;
  bool navigated;
  bool accepted;
};

// A CloseRequested on main is refused until two whole seconds have passed since bootstrap started,
// unless the window has already navigated. So 1000 ms and 1900 ms both count as one second and are
// refused, 2000 ms is accepted, and a navigated window is accepted even at 0 ms.
TEST_F(RunEventTest, CloseGuardCountsWholeSeconds) {
  for (const GuardCase& c : {GuardCase{milliseconds(1000), false, false}, GuardCase{milliseconds(1900), false, false},
                             GuardCase{milliseconds(2000), false, true}, GuardCase{milliseconds(0), true, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.elapsed.count()) + (c.navigated ? " navigated" : ""));
    // A fresh state per case is needed because the shutdown flag, the exit codes and the log do
    // not reset between events.
    testing::LauncherState fresh_state;
    App& fresh = fresh_state.app;
    FakeShell& case_shell = fresh_state.shell;
    fresh.navigated.with([&](bool& n) { n = c.navigated; });
    fresh.bootstrap_started.with([&](Clock::time_point& t) { t = Clock::now() - c.elapsed; });
    RunEvent event{RunEvent::Kind::CloseRequested, "main"};
    on_run_event(fresh, event);

    EXPECT_EQ(event.refuse_close, !c.accepted);
    EXPECT_EQ(fresh.shutdown.is_set(), c.accepted);
    if (c.accepted) {
      EXPECT_THAT(case_shell.exit_codes(), ElementsAre(0));
      EXPECT_THAT(launcher_log_lines(), ElementsAre("shutdown_app: close requested (main)",
                                           "shutdown_app: procesos propios terminados y puertos liberados"));
    } else {
      EXPECT_THAT(case_shell.exit_codes(), IsEmpty());
      EXPECT_THAT(launcher_log_lines(), ElementsAre("CloseRequested temprano ignorado hasta iniciar el splash"));
    }
  }
}

// Events for a window other than main are neither refused nor acted on: no shutdown, no exit
// request, no log line.
TEST_F(RunEventTest, OtherWindowsAreIgnored) {
  started_ago(milliseconds(5000));
  EXPECT_FALSE(send(RunEvent::Kind::CloseRequested, "about").refuse_close);
  send(RunEvent::Kind::Destroyed, "about");
  EXPECT_FALSE(app.shutdown.is_set());
  EXPECT_THAT(shell.exit_codes(), IsEmpty());
  EXPECT_THAT(launcher_log_lines(), IsEmpty());
}

struct ReasonCase {
  RunEvent::Kind kind;
  const char* window;
  const char* reason;
  bool exits;
};

// Each of these events starts shutdown even right after start, and the log names the event. Only
// Destroyed on main also asks the shell to exit with 0.
TEST_F(RunEventTest, EachStopNamesItsEvent) {
  for (const ReasonCase& c : {ReasonCase{RunEvent::Kind::Exit, "", "exit", false},
                              ReasonCase{RunEvent::Kind::ExitRequested, "", "exit requested", false},
                              ReasonCase{RunEvent::Kind::Destroyed, "main", "window destroyed (main)", true},
                              ReasonCase{RunEvent::Kind::DisplayLost, "", "display connection lost", false}}) {
    SCOPED_TRACE(c.reason);
    testing::LauncherState fresh_state;  // just started: the exit request is never guarded
    App& fresh = fresh_state.app;
    FakeShell& case_shell = fresh_state.shell;
    RunEvent event{c.kind, c.window};
    on_run_event(fresh, event);
    EXPECT_FALSE(event.refuse_close);
    EXPECT_TRUE(fresh.shutdown.is_set());
    EXPECT_EQ(case_shell.exit_codes(), c.exits ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_THAT(launcher_log_lines(), Contains(std::string("shutdown_app: ") + c.reason));
  }
}

// The stand-in backend as a one-file bundle: the started process forks the
// server that holds the port.
SpawnOptions standin(uint16_t port) {
  SpawnOptions options;
  options.program = std::string(LARKSPUR_BINARY_DIR) + "/backend";
  options.env = {{"PORT", std::to_string(port)}, {"STANDIN_ONEFILE", "1"}};
  options.out = StreamMode::Null;
  // A process group of its own lets a group stop reach the server that the one-file backend forks.
  options.new_process_group = true;
  return options;
}

TEST_F(RunEventTest, ShutdownStopsOwnChildrenOnceAndFreesTheirPorts) {
  const uint16_t backend_port = 7860;
  auto sidecar = spawn_sidecar(std::string(LARKSPUR_BINARY_DIR) + "/backend", {{"PORT", std::to_string(backend_port)}},
                               new_owner_mark().value());
  ASSERT_TRUE(sidecar) << sidecar.error();
  const uint32_t backend_pid = sidecar->child.pid();
  app.backend.with([&](auto& slot) { slot.emplace(std::move(sidecar->child)); });
  app.backend_port.register_port(backend_port);

  auto runtime = spawn(standin(OLLAMA_PORT));
  ASSERT_TRUE(runtime) << runtime.error();
  const pid_t runtime_pid = runtime->pid();
  app.ollama.with([&](auto& slot) { slot.emplace(std::move(*runtime)); });
  ASSERT_TRUE(wait_until_accepts(backend_port));
  ASSERT_TRUE(wait_until_accepts(OLLAMA_PORT));
  // Before shutdown, the probe confirms that OLLAMA_PORT is held. Pid 0 is only a placeholder,
  // since only port_released is read.
  ASSERT_FALSE(probe_stop({"probe", 0, OLLAMA_PORT}).port_released);

  // Three seconds is past the two-second close guard, so this CloseRequested starts shutdown, and
  // the later events and the direct call do nothing more.
  started_ago(milliseconds(3000));
  EXPECT_FALSE(send(RunEvent::Kind::CloseRequested, "main").refuse_close);
  send(RunEvent::Kind::ExitRequested);
  send(RunEvent::Kind::Exit);
  shutdown_app(app, "again");

  EXPECT_THAT(shell.exit_codes(), ElementsAre(0));
  // The port is held by the server that the runtime forked: free only if the group stop reached it.
  const StopProbe runtime_stop = probe_stop({"kill_ollama_child", static_cast<uint32_t>(runtime_pid), OLLAMA_PORT});
  EXPECT_TRUE(runtime_stop.pid_dead);
  EXPECT_TRUE(runtime_stop.port_released);
  const StopProbe backend_stop = probe_stop({"kill_backend_child", backend_pid, backend_port});
  EXPECT_TRUE(backend_stop.pid_dead);
  EXPECT_TRUE(backend_stop.port_released);
  EXPECT_FALSE(app.ollama.with([](auto& slot) { return slot.has_value(); }));
  EXPECT_THAT(app.pending_stops.copy(), IsEmpty());

  const auto lines = launcher_log_lines();
  const std::string pid = std::to_string(runtime_pid);
  // Exactly two shutdown_app lines, the opening reason and the closing line, show that shutdown
  // ran once across four triggers.
  EXPECT_EQ(count_lines_starting(lines, "shutdown_app: "), 2u);
  EXPECT_EQ(lines.front(), "shutdown_app: close requested (main)");
  EXPECT_EQ(lines.back(), "shutdown_app: procesos propios terminados y puertos liberados");
  EXPECT_THAT(lines, Contains("kill_ollama_child: terminando Ollama iniciado por Moorland (pid " + pid + ")"));
  EXPECT_THAT(lines, Contains("kill_ollama_child: OK"));
  EXPECT_EQ(count_lines_starting(lines, "kill_backend_child: terminando sidecar backend"), 1u);
}

}  // namespace
}  // namespace larkspur
