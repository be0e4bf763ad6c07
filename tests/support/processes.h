#pragma once
// Child processes as the tests start and watch them.

#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace larkspur::testing {

// Spawn options for a program and its arguments, every other setting left at its default.
inline SpawnOptions command(std::string program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

// Present in the process table and not a zombie.
bool alive(uint32_t pid);

// Waits until the pid is gone from the process table (zombies count as present).
bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The peak resident memory of a process ("self" or a pid), VmHWM in KiB; -1
// when it cannot be read.
long peak_memory_kib(const std::string& pid = "self");

// The pids of every live process (zombies left out), in pid order.
std::vector<uint32_t> live_processes();

// Live processes (zombies aside) whose environment holds `name=value`.
std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value);

// The pid of a child whose exit has been collected: no process has it now.
uint32_t vanished_pid();

// The variable a case gives the programs it starts, so that what is left of
// them can be found; waits (bounded) until no process carries `marker` in it.
inline constexpr const char* kCaseMarkerVar = "LARKSPUR_TEST_CASE";
bool nothing_left_of(const std::string& marker);

// A waited-for program on a thread of its own (`waiter`): a shell that starts
// `sleep 30` and waits for it, both carrying `marker` (kCaseMarkerVar);
// run_and_wait's outcome goes to `status`. True once the sleep runs.
bool start_waited_shell(const std::filesystem::path& folder, const std::string& marker, std::thread& waiter,
                        std::optional<Result<ExitStatus>>& status);

// Whether a live process runs with this command line (its arguments joined by spaces).
bool process_running(const std::string& command_line);

// This process's soft limit on open descriptors, set for the object's
// lifetime and then put back.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(uint64_t soft);
  ~SoftDescriptorLimit();
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

 private:
  uint64_t previous_ = 0;
};

// Starts the program as the process with this (free) pid, through the pid
// namespace's last-pid counter, a few tries in case another process starts
// first; nothing when it never gets that pid.
std::optional<ChildProcess> start_with_pid(uint32_t pid, const SpawnOptions& options);

}  // namespace larkspur::testing
