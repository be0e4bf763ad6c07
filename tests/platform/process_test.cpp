#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/sysinfo.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace larkspur {
namespace {

using testing::command;
using testing::spawn_standin;
using testing::wait_until_accepts;
using testing::wait_until_gone;

TEST(TakeLines, TableOfBuffers) {
  struct Case {
    std::string buffer;
    bool at_end;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"", false, {}, ""},
      {"", true, {}, ""},
      {"one\ntwo\n", false, {"one\n", "two\n"}, ""},
      {"one\r\ntwo", false, {"one\r\n"}, "two"},
      {"one\r\ntwo", true, {"one\r\n", "two"}, ""},
      // A carriage return ends a line only when no line feed is in what was read.
      {"50%\r60%\r", false, {"50%\r", "60%\r"}, ""},
      {"a\rb\n", false, {"a\rb\n"}, ""},
      {"a\rb", false, {"a\r"}, "b"},
      {"half a line", false, {}, "half a line"},
      {"\n\n", false, {"\n", "\n"}, ""},
      {std::string("\xff\x00\n", 3), false, {std::string("\xff\x00\n", 3)}, ""},
      // Line feeds end the lines up to the last of them, carriage returns after it.
      {"a\rb\nc\rd\re", false, {"a\rb\n", "c\r", "d\r"}, "e"},
      {"\r\r\n\r\r", true, {"\r\r\n", "\r", "\r"}, ""},
      {"x\n\ry\nz\r", false, {"x\n", "\ry\n", "z\r"}, ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    EXPECT_EQ(take_lines(buffer, c.at_end), c.lines) << "buffer: " << c.buffer;
    EXPECT_EQ(buffer, c.rest) << "buffer: " << c.buffer;
  }
}

TEST(ExitStatusText, CodeOrSignal) {
  EXPECT_EQ((ExitStatus{true, 3, 0}).describe(), "exit status: 3");
  EXPECT_EQ((ExitStatus{false, 0, SIGKILL}).describe(), "signal: 9 (SIGKILL)");
}

TEST(PlainSpawn, CapturesOutputAndTellsCodesFromSignals) {
  std::string out;
  auto echoed = run_and_wait(command("sh", {"-c", "printf 'a\\nb'; exit 3"}), &out);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(out, "a\nb");
  EXPECT_TRUE(echoed->exited);
  EXPECT_EQ(echoed->code, 3);

  auto killed = run_and_wait(command("sh", {"-c", "kill -KILL $$"}));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGKILL);

  auto missing = run_and_wait(command("/nonexistent/program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(PlainSpawn, ChildStartsWithDefaultSignalsAndOnlyItsStandardStreams) {
  // The launcher ignores SIGPIPE and may block signals on a thread; children must not inherit either.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // without close-on-exec on purpose

  std::string status;
  ASSERT_TRUE(run_and_wait(command("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}), &status));
  // Masks of signals 1-31; the C library keeps two real-time signals of its own.
  unsigned long long blocked_mask = 0, ignored_mask = 0;
  ASSERT_EQ(sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked_mask, &ignored_mask), 2) << status;
  EXPECT_EQ(blocked_mask & 0x7fffffffu, 0u);
  EXPECT_EQ(ignored_mask & 0x7fffffffu, 0u);
  std::string fds;
  ASSERT_TRUE(run_and_wait(command("ls", {"/proc/self/fd"}), &fds));
  EXPECT_EQ(fds, "0\n1\n2\n3\n");  // 3 is ls's own listing of the directory

  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  close(leaked[0]);
  close(leaked[1]);
}

TEST(PlainSpawn, EnvironmentIsSetOnTheChildAlone) {
  setenv("LARKSPUR_TEST_KEPT", "kept", 1);
  auto options = command("sh", {"-c", "echo $LARKSPUR_TEST_KEPT $LARKSPUR_TEST_SET $HOME"});
  options.env = {{"LARKSPUR_TEST_SET", "first"}, {"HOME", "/elsewhere"}, {"LARKSPUR_TEST_SET", "last"}};
  std::string out;
  ASSERT_TRUE(run_and_wait(options, &out));
  EXPECT_EQ(out, "kept last /elsewhere\n");
  EXPECT_EQ(getenv("LARKSPUR_TEST_SET"), nullptr);
}

TEST(PlainSpawn, NewGroupAndKillBeforeAndAfterTheExit) {
  auto options = command("sleep", {"30"});
  options.new_process_group = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_process(static_cast<uint32_t>(child->pid())).value().pgid, static_cast<uint32_t>(child->pid()));
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->kill()) << "a collected child is not signalled again";
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// An owned child and everything it starts carry a mark that no other child
// shares and that the launcher's own environment never holds.
TEST(OwnerMark, EachOwnedChildHasItsOwnAndPassesItOn) {
  auto start = [](bool marked) {
    auto options = command("sh", {"-c", "sleep 30 & echo $!; wait"});
    if (marked) options.mark = new_owner_mark().value();
    options.out = StreamMode::Pipe;
    auto child = spawn(options);
    EXPECT_TRUE(child) << child.error();
    std::string line;
    char byte = 0;
    while (::read(child->stdout_fd(), &byte, 1) == 1 && byte != '\n') line += byte;
    return std::make_pair(std::move(*child), static_cast<uint32_t>(std::stoul(line)));
  };
  auto [first, first_sleep] = start(true);
  auto [second, second_sleep] = start(true);
  auto [unmarked, unmarked_sleep] = start(false);
  auto sidecar = spawn_standin(7860);
  ASSERT_TRUE(wait_until_accepts(7860));  // its environment is set up by then

  const std::string prefix = std::string(kOwnerMarkVar) + "=";
  for (const std::string& mark : {first.mark(), second.mark(), sidecar.child.mark()}) {
    ASSERT_TRUE(mark.starts_with(prefix)) << mark;
    EXPECT_EQ(mark.size(), prefix.size() + 32) << mark;
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << mark;
  }
  EXPECT_NE(first.mark(), second.mark());
  EXPECT_NE(first.mark(), sidecar.child.mark());
  EXPECT_EQ(unmarked.mark(), "");
  EXPECT_EQ(getenv(kOwnerMarkVar), nullptr) << "never in the launcher's own environment";

  EXPECT_TRUE(environment_holds(static_cast<uint32_t>(first.pid()), first.mark()));
  EXPECT_TRUE(environment_holds(first_sleep, first.mark())) << "passed on";
  EXPECT_TRUE(environment_holds(second_sleep, second.mark()));
  EXPECT_FALSE(environment_holds(second_sleep, first.mark()));
  EXPECT_TRUE(environment_holds(sidecar.child.pid(), sidecar.child.mark()));
  for (uint32_t pid : {static_cast<uint32_t>(unmarked.pid()), unmarked_sleep}) {
    for (const std::string& mark : {first.mark(), second.mark(), sidecar.child.mark()}) {
      EXPECT_FALSE(environment_holds(pid, mark));
    }
  }

  for (uint32_t pid : {first_sleep, second_sleep, unmarked_sleep}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (ChildProcess* child : {&first, &second, &unmarked}) EXPECT_TRUE(child->wait());
  ASSERT_TRUE(sidecar.child.kill());
  while (sidecar.events.next()) {
  }
}

TEST(PlainSpawn, DetachedChildLeavesNoZombie) {
  testing::TempHome home;
  const std::filesystem::path pid_file = home.path() / "detached.pid";
  ASSERT_TRUE(spawn_detached(command("sh", {"-c", "echo $$ > '" + pid_file.native() + "'; exec sleep 30"})));
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(pid_file).ends_with('\n'); }, std::chrono::seconds(10)));
  const auto pid = static_cast<uint32_t>(std::stoul(testing::read_file(pid_file)));
  EXPECT_TRUE(testing::alive(pid)) << "it returned while the child runs: it did not wait for it";

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Collected in the background: gone from the process table, not left a zombie.
  EXPECT_TRUE(wait_until_gone(pid));
  siginfo_t info{};
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A unique value for the variable that every process a case starts inherits,
// so that what is left of the case can be found.
std::string case_marker(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

EnvVars marked_case(const std::string& marker) { return {{testing::kCaseMarkerVar, marker}}; }

// A waited-for program that runs past its limit is killed with what it
// started; one that ends in time is not touched.
TEST(WaitedProgram, LimitEndsTheProgramWithEverythingItStarted) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out;
    int code;  // when it ended by itself
  };
  const std::vector<Case> cases = {
      {"ends in time", "exit 3", std::chrono::seconds(60), false, 3},
      {"runs on with a child of its own", "sleep 30 & wait", std::chrono::milliseconds(300), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = case_marker("limit-" + std::to_string(&c - cases.data()));
    auto options = command("sh", {"-c", c.script});
    options.env = marked_case(marker);
    Result<ExitStatus> status = run_and_wait(options, nullptr, c.limit);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->timed_out, c.timed_out);
    if (c.timed_out) {
      EXPECT_EQ(status->signal, SIGKILL);
    } else {
      EXPECT_TRUE(status->exited);
      EXPECT_EQ(status->code, c.code);
    }
    EXPECT_TRUE(testing::nothing_left_of(marker));
  }
}

// Output is read until the program ends, not until every process that holds
// the pipe has closed it: what a process it left writes later is not waited for.
TEST(WaitedProgram, CaptureEndsWithTheProgramNotWithWhatItLeft) {
  const std::string marker = case_marker("capture");
  auto options = command("sh", {"-c", "echo 42; (sleep 20; echo late) &"});
  options.env = marked_case(marker);
  std::string out;
  Result<ExitStatus> status = run_and_wait(options, &out);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, "42\n");
  for (pid_t left : testing::processes_with_env(testing::kCaseMarkerVar, marker)) ::kill(left, SIGKILL);
}

// The orderly stop ends every waited-for program under way, on whichever
// thread waits for it, with what it started; the waiting thread sees it killed.
TEST(WaitedProgram, EndingThemStopsEachGroupUnderWay) {
  testing::TempHome home;
  const std::string marker = case_marker("end");
  std::thread waiter;
  std::optional<Result<ExitStatus>> status;
  const bool sleeping = testing::start_waited_shell(home.path(), marker, waiter, status);

  EXPECT_EQ(end_waited_programs(), 1u);
  waiter.join();
  ASSERT_TRUE(sleeping) << "the waited-for shell never started its sleep";
  ASSERT_TRUE(status && *status) << (status ? status->error() : "no status");
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE((*status)->timed_out);
  EXPECT_TRUE(testing::nothing_left_of(marker));
  EXPECT_EQ(end_waited_programs(), 0u) << "a program whose exit was collected is no longer listed";
  EXPECT_TRUE(run_and_wait(command("true"))) << "ending them is no closing";
}

TEST(Handle, ReachesTheProcessItWasOpenedForAndCollectsOnlyChildren) {
  auto child = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(child);
  auto pid = static_cast<uint32_t>(child->pid());
  auto seen = read_process(pid);
  ASSERT_TRUE(seen);
  ProcessEntry other_start = *seen;
  ++other_start.start;
  EXPECT_FALSE(ProcessHandle::open(other_start)) << "the pid names another process than the one seen";

  auto handle = ProcessHandle::open(*seen);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid(), pid);
  EXPECT_TRUE(handle->present());
  EXPECT_FALSE(handle->ended());
  EXPECT_FALSE(handle->reap()) << "still running";
  EXPECT_FALSE(wait_until_ended({&*handle}, std::chrono::milliseconds(50)));

  ASSERT_TRUE(handle->signal(SIGKILL));
  EXPECT_TRUE(wait_until_ended({&*handle}, std::chrono::seconds(5)));
  EXPECT_TRUE(handle->ended());
  EXPECT_TRUE(handle->present()) << "a zombie until its exit is collected";
  auto status = handle->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(handle->present());
  EXPECT_FALSE(handle->signal(0)) << "nothing is reached once the exit was collected";
  EXPECT_FALSE(process_present(pid));

  // The first process of this namespace is no child of ours: its exit could never be taken.
  auto first = read_process(1);
  ASSERT_TRUE(first);
  auto not_ours = ProcessHandle::open(*first);
  ASSERT_TRUE(not_ours);
  EXPECT_FALSE(not_ours->reap());
}

// A signal reaches the process a scan saw also with a single descriptor to
// spare (the pidfd takes it, and the start time cannot then be read beside
// it), and never a process that holds its pid with another start time.
TEST(Handle, SignalReachesTheProcessSeenAlsoWithOneDescriptorToSpare) {
  struct Case {
    const char* name;
    bool one_to_spare;
    bool same_start;
  };
  const std::vector<Case> cases = {
      {"descriptors to spare", false, true},
      {"one descriptor to spare", true, true},
      {"another start time", false, false},
      {"another start time, one descriptor to spare", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(command("sleep", {"30"}));
    ASSERT_TRUE(child);
    const auto pid = static_cast<uint32_t>(child->pid());
    auto seen = read_process(pid);
    ASSERT_TRUE(seen);
    if (!c.same_start) ++seen->start;
    bool sent = false;
    {
      // New descriptors take the lowest free number: with the limit just above
      // it, that one is the only one left.
      const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lowest_free, 0);
      ::close(lowest_free);
      std::optional<testing::SoftDescriptorLimit> limit;
      if (c.one_to_spare) limit.emplace(static_cast<uint64_t>(lowest_free) + 1);
      sent = signal_process(*seen, SIGKILL);
    }
    EXPECT_EQ(sent, c.same_start);
    if (!c.same_start) {
      EXPECT_TRUE(testing::alive(pid)) << "the process with that pid and another start time";
      ASSERT_TRUE(child->kill());
    }
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

TEST(Sidecar, ResolvesBesideTheOwnExecutableWithoutLookingAtTheFile) {
  auto path = resolve_sidecar("no-such-sidecar");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "no-such-sidecar").string());

  auto spawned = spawn_sidecar(*path, {}, new_owner_mark().value());
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory");
}

TEST(Sidecar, LinesOfBothPipesThenTerminationThenTheEnd) {
  auto spawned = spawn_standin(7860, {{"STANDIN_OUTPUT", "one\r\ntwo\n"},
                                      {"STANDIN_STDERR", "warn\rlast"},
                                      {"STANDIN_EXIT_AFTER_MS", "300"}});
  std::vector<std::string> out, err;
  std::vector<std::vector<std::string>> out_events;
  std::optional<ExitStatus> status;
  int after_termination = 0;
  while (auto event = spawned.events.next()) {
    if (status) ++after_termination;
    std::vector<std::string>& lines = event->kind == ChildEvent::Kind::Stdout ? out : err;
    lines.insert(lines.end(), event->lines.begin(), event->lines.end());
    if (event->kind == ChildEvent::Kind::Stdout) out_events.push_back(event->lines);
    if (event->kind == ChildEvent::Kind::Terminated) status = event->status;
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one\r\n", "two\n", "standin backend listening on 127.0.0.1:7860\n"}));
  // One write of two lines is one read: its lines come in one event.
  ASSERT_FALSE(out_events.empty());
  ASSERT_GE(out_events[0].size(), 2u);
  EXPECT_EQ(out_events[0][1], "two\n");
  EXPECT_EQ(err, (std::vector<std::string>{"warn\r", "last"}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(after_termination, 0);
  EXPECT_FALSE(spawned.events.next()) << "an ended stream stays ended";
  EXPECT_FALSE(process_present(spawned.child.pid())) << "reaped before the stream ended";
  EXPECT_TRUE(spawned.child.kill()) << "a reaped child is killed without a signal";
}

// A process the child left behind keeps the output pipes open; the child's
// exit is collected all the same, and the stream ends once the pipes close.
TEST(Sidecar, ExitIsCollectedWhileAnOrphanHoldsThePipes) {
  auto spawned = spawn_standin(7860, {{"STANDIN_ONEFILE", "1"}, {"STANDIN_EXIT_AFTER_MS", "300"}});
  const uint32_t parent = spawned.child.pid();
  ASSERT_TRUE(wait_until_accepts(7860));
  ProcessTable table = scan_processes();
  auto server = std::find_if(table.entries.begin(), table.entries.end(),
                             [&](const ProcessEntry& e) { return e.ppid == parent; });
  ASSERT_NE(server, table.entries.end());
  const uint32_t server_pid = server->pid;

  EXPECT_TRUE(wait_until_gone(parent)) << "collected while the server holds the pipes";
  EXPECT_TRUE(testing::alive(server_pid));
  EXPECT_TRUE(spawned.child.kill()) << "a collected child is killed without a signal";
  ::kill(static_cast<pid_t>(server_pid), SIGKILL);
  std::optional<ExitStatus> status;
  int lines = 0;
  while (auto event = spawned.events.next()) {
    if (event->kind == ChildEvent::Kind::Stdout) lines += static_cast<int>(event->lines.size());
    if (event->kind == ChildEvent::Kind::Terminated) status = event->status;
  }
  EXPECT_EQ(lines, 1) << "the server's line comes before the end";
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST(Sidecar, KillEndsTheChildAndClosesItsInput) {
  auto spawned = spawn_standin(7860);
  ASSERT_TRUE(wait_until_accepts(7860));
  EXPECT_EQ(read_process(spawned.child.pid()).value().pgid, static_cast<uint32_t>(getpgrp())) << "stays in our group";
  EXPECT_TRUE(spawned.child.write("ignored\n"));
  SidecarChild copy = spawned.child;
  ASSERT_TRUE(spawned.child.kill());
  EXPECT_FALSE(spawned.child.write("x")) << "the handle is consumed";
  EXPECT_FALSE(copy.write("x")) << "standard input is closed";
  std::optional<ExitStatus> status;
  while (auto event = spawned.events.next()) {
    if (event->kind == ChildEvent::Kind::Terminated) status = event->status;
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Sidecar, DroppedStreamStillLetsTheChildBeReaped) {
  // More output than a pipe holds: a reader that blocked on the dropped
  // stream would leave the child stuck writing, and never reap it.
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += "line " + std::to_string(i) + " of the flood of output\n";
  uint32_t pid = 0;
  {
    auto spawned = spawn_standin(7860, {{"STANDIN_OUTPUT", flood}, {"STANDIN_EXIT_AFTER_MS", "200"}});
    pid = spawned.child.pid();
  }
  EXPECT_TRUE(wait_until_gone(pid));
}

}  // namespace
}  // namespace larkspur
