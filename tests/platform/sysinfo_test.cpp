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
#include "support/standin_backend.h"

namespace larkspur {
namespace {

using testing::command;
using testing::spawn_standin;
using testing::wait_until_accepts;
using testing::wait_until_gone;

TEST(Memory, MatchesTheKernelsFigure) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  auto bytes = total_memory_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kib * 1024);
}

TEST(Presence, LiveZombieAndGone) {
  EXPECT_TRUE(process_present(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(process_present(0));
  EXPECT_FALSE(process_present(0xFFFFFFFFu));

  auto child = spawn(command("true"));
  ASSERT_TRUE(child) << child.error();
  auto pid = static_cast<uint32_t>(child->pid());
  siginfo_t info{};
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
  options.new_process_group = true;
  auto child = spawn(options);
  ASSERT_TRUE(child);
  auto pid = static_cast<uint32_t>(child->pid());
  ProcessTable table = scan_processes();
  EXPECT_EQ(table.self, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(table.self_group, static_cast<uint32_t>(getpgrp()));
  const ProcessEntry* entry = table.find(pid);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ppid, table.self);
  EXPECT_EQ(entry->pgid, pid);
  EXPECT_EQ(entry->sid, static_cast<uint32_t>(getsid(0)));
  EXPECT_FALSE(entry->ended);
  EXPECT_EQ(read_process(pid)->start, entry->start);
  EXPECT_GE(entry->start, read_process(table.self)->start) << "started after this process";
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

// Own means below this process. An orphan leaves unless this process adopts
// the orphans of its descendants; then it stays, however it was started.
TEST(Table, OwnMeansBelowThisProcess) {
  ProcessTable table = scan_processes();
  EXPECT_FALSE(is_own_process(table, *table.find(table.self))) << "never this process itself";
  ASSERT_NE(table.find(1), nullptr);
  EXPECT_FALSE(is_own_process(table, *table.find(1))) << "the first process";

  // A one-file style backend: a parent and the child that serves the port.
  auto spawned = spawn_standin(7860, {{"STANDIN_ONEFILE", "1"}});
  ASSERT_TRUE(wait_until_accepts(7860));
  table = scan_processes();
  const ProcessEntry* parent = table.find(spawned.child.pid());
  ASSERT_NE(parent, nullptr);
  auto server = std::find_if(table.entries.begin(), table.entries.end(),
                             [&](const ProcessEntry& e) { return e.ppid == parent->pid; });
  ASSERT_NE(server, table.entries.end());
  EXPECT_EQ(table.depth_below_self(*parent), 1);
  EXPECT_EQ(table.depth_below_self(*server), 2);
  EXPECT_TRUE(is_own_process(table, *parent));
  EXPECT_TRUE(is_own_process(table, *server));
  const uint32_t server_pid = server->pid;

  auto start_orphan = [](const char* seconds) {
    std::string out;
    EXPECT_TRUE(run_and_wait(command("sh", {"-c", std::string("sleep ") + seconds + " >/dev/null & echo $!"}), &out));
    return static_cast<uint32_t>(std::stoul(out));
  };
  uint32_t left = start_orphan("31");
  table = scan_processes();
  ASSERT_NE(table.find(left), nullptr);
  EXPECT_FALSE(is_own_process(table, *table.find(left))) << "an orphan goes to the first process";

  // The adoption lasts for the process: undone when the case ends, however it
  // ends, so that a later case (or a repeat of this one) starts without it.
  struct AdoptionUndone {
    ~AdoptionUndone() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } undone;
  ASSERT_TRUE(adopt_orphaned_descendants());
  uint32_t adopted = start_orphan("32");
  table = scan_processes();
  ASSERT_NE(table.find(adopted), nullptr);
  EXPECT_EQ(table.find(adopted)->ppid, table.self);
  EXPECT_TRUE(is_own_process(table, *table.find(adopted)));

  for (uint32_t pid : {left, adopted, server_pid, spawned.child.pid()}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(wait_until_gone(spawned.child.pid()));
  // The adopted orphan, and the server once its parent is gone, are children
  // of this process now: collected here, not left as zombies.
  for (uint32_t pid : {adopted, server_pid}) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  EXPECT_TRUE(wait_until_gone(adopted));
  EXPECT_TRUE(wait_until_gone(server_pid));
}

}  // namespace
}  // namespace larkspur
