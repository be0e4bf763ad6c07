#include <signal.h>

#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/process.h"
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
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process_present(pid));
  EXPECT_FALSE(process_group_of(pid));
  EXPECT_TRUE(process_tree(pid).empty());
}

TEST(Tree, ParentsBeforeChildrenAndOwnership) {
  EXPECT_EQ(process_group_of(static_cast<uint32_t>(getpid())), static_cast<uint32_t>(getpgrp()));
  EXPECT_FALSE(is_own_process(static_cast<uint32_t>(getpid()))) << "never this process itself";
  EXPECT_FALSE(is_own_process(1));

  // A one-file style backend: a parent and the child that serves the port.
  auto spawned = spawn_standin(7860, {{"STANDIN_ONEFILE", "1"}});
  ASSERT_TRUE(wait_until_accepts(7860));
  auto tree = process_tree(spawned.child.pid());
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0], spawned.child.pid());
  EXPECT_TRUE(is_own_process(tree[0]));
  EXPECT_TRUE(is_own_process(tree[1]));

  // A process in a session and group of its own below us is still ours.
  auto detached = spawn(command("setsid", {"sleep", "30"}));
  ASSERT_TRUE(detached);
  auto detached_pid = static_cast<uint32_t>(detached->pid());
  EXPECT_TRUE(is_own_process(detached_pid));
  EXPECT_TRUE(detached->kill());
  EXPECT_TRUE(detached->wait());
  // The parent alone would leave its serving child behind.
  for (uint32_t member : tree) ::kill(static_cast<pid_t>(member), SIGKILL);
  EXPECT_TRUE(wait_until_gone(tree[1]));
}

}  // namespace
}  // namespace larkspur
