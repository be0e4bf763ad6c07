/*
 * Checks the system-information layer against the kernel's own view of processes this test starts.
 * Most cases spawn a child and look at it in three states: running, a zombie held by waitid with
 * WNOWAIT (which waits for the exit without collecting it), and collected by the child's own wait.
 * Presence, the process table, identity by pid and start time, and a process's environment are
 * each checked in these states. Total memory is compared with the first entry of /proc/meminfo.
 */
#include <signal.h>

#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/waits.h"

namespace larkspur {
namespace {

using namespace std::chrono_literals;
using testing::command;

TEST(Memory, MatchesTheKernelsFigure) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  // The first two tokens of /proc/meminfo are its first key and its figure in KiB; the key is
  // checked next, so a different layout fails instead of comparing the wrong number.
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  auto bytes = total_memory_bytes();
  ASSERT_TRUE(bytes);
  // The kernel counts in KiB, so 16384 KiB must read as 16777216 bytes.
  EXPECT_EQ(*bytes, kib * 1024);
}

TEST(Presence, LiveZombieAndGone) {
  EXPECT_TRUE(process_present(static_cast<uint32_t>(getpid())));
  // Neither pid 0 nor the largest 32-bit value can name a process in the table.
  EXPECT_FALSE(process_present(0));
  EXPECT_FALSE(process_present(0xFFFFFFFFu));

  auto child = spawn(command("true"));
  ASSERT_TRUE(child) << child.error();
  auto pid = static_cast<uint32_t>(child->pid());
  siginfo_t info{};
  // WNOWAIT leaves the exited child a zombie, so presence and read_process can be checked before
  // child->wait() collects it.
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_present(pid)) << "a zombie is still in the table";
  auto zombie = read_process(pid);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(zombie->ended);
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process_present(pid));
  EXPECT_FALSE(read_process(pid));
  EXPECT_EQ(scan_processes().find(pid), nullptr);
}

TEST(Table, OneEntryForEachProcessAsItIs) {
  auto options = command("sleep", {"30"});
  // A new group makes the child its own group leader, so its pgid equals its pid.
  options.new_process_group = true;
  auto child = spawn(options);
  ASSERT_TRUE(child);
  auto pid = static_cast<uint32_t>(child->pid());
  ProcessTable table = scan_processes();
  EXPECT_EQ(table.self, static_cast<uint32_t>(getpid()));
  const ProcessEntry* entry = table.find(pid);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ppid, table.self);
  EXPECT_EQ(entry->pgid, pid);
  EXPECT_EQ(entry->sid, static_cast<uint32_t>(getsid(0)));
  EXPECT_FALSE(entry->ended);
  EXPECT_EQ(read_process(pid)->start, entry->start);
  // The child was spawned by this process, so its start time cannot be earlier than this process's
  // start time.
  EXPECT_GE(entry->start, read_process(table.self)->start) << "started after this process";
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

// A pid with its start time names one process: alive while it runs, not once
// it has ended (zombie or collected), nor for another start time.
TEST(Identity, AliveOnlyWhileThatProcessRuns) {
  const std::optional<ProcessIdentity> self = own_identity();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(identity_alive(*self));
  // Keeping the pid but moving the start time by one gives an identity that no running process
  // has.
  EXPECT_FALSE(identity_alive({self->pid, self->start + 1})) << "another start time is another process";

  auto child = spawn(command("sleep", {"30"}));
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  const std::optional<ProcessEntry> seen = read_process(pid);
  ASSERT_TRUE(seen);
  const ProcessIdentity identity{pid, seen->start};
  EXPECT_TRUE(identity_alive(identity));
  ASSERT_TRUE(child->kill());
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(identity_alive(identity)) << "a zombie has ended";
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(identity_alive(identity)) << "collected";
}

// The environment a process was started with, matched entry by entry.
TEST(Environment, HoldsOnlyTheWholeEntry) {
  auto options = command("sleep", {"30"});
  options.env = {{"LARKSPUR_TEST_FIRST", "a"}, {"LARKSPUR_TEST_MARK", "4f2a"}, {"LARKSPUR_TEST_EMPTY", ""}};
  auto child = spawn(options);
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  // The spawn returns while the new program's environment is still being set up.
  ASSERT_TRUE(testing::eventually([&] { return environment_holds(pid, "LARKSPUR_TEST_FIRST=a"); }, 10s));
  struct Case {
    std::string entry;
    bool held;
  };
  const std::vector<Case> cases = {
      {"LARKSPUR_TEST_MARK=4f2a", true},
      {"LARKSPUR_TEST_EMPTY=", true},
      {"LARKSPUR_TEST_FIRST=a", true},
      {"LARKSPUR_TEST_MARK=4f2", false},
      {"LARKSPUR_TEST_MARK=4f2ab", false},
      {"TEST_MARK=4f2a", false},
      {"LARKSPUR_TEST_MARK", false},
      {"", false},
  };
  // An entry must match a whole NAME=value: a shorter or longer value, a tail of the name, a bare
  // name or an empty string is not held, while an empty value after '=' still is.
  for (const Case& c : cases) EXPECT_EQ(environment_holds(pid, c.entry), c.held) << c.entry;
  // No other process holds it: not this one, whose environment the child's was made from.
  EXPECT_FALSE(environment_holds(static_cast<uint32_t>(getpid()), "LARKSPUR_TEST_MARK=4f2a"));

  ASSERT_TRUE(child->kill());
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  // Once the child is a zombie its environment can no longer be read, so no entry is held even
  // before its exit is collected.
  EXPECT_FALSE(environment_holds(pid, "LARKSPUR_TEST_MARK=4f2a")) << "a zombie's environment is gone";
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(environment_holds(pid, "LARKSPUR_TEST_MARK=4f2a")) << "gone";
}

}  // namespace
}  // namespace larkspur
