/*
 * Inspects and starts processes for the tests: liveness and waits go through the process table
 * scan, and searches find processes by an environment entry or by their command line. A marker
 * variable in the environment links a case to everything it started, and nothing_left_of waits
 * until no process carries it. There are also a scoped soft limit on descriptors and a spawn at a
 * chosen pid.
 */
#include "support/processes.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/fatal.h"
#include "platform/sysinfo.h"
#include "support/files.h"
#include "support/waits.h"

namespace larkspur::testing {

bool alive(uint32_t pid) {
  const std::optional<ProcessEntry> process = read_process(pid);
  // Unreadable entries and ended ones (zombies) both count as not alive.
  return process && !process->ended;
}

bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return !process_present(pid); }, limit);
}

long peak_memory_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:   12345 kB" gives 12345: stol skips the spaces and stops at " kB".
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}


std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value) {
  std::vector<pid_t> found;
  for (uint32_t pid : live_processes()) {
    if (environment_holds(pid, name + "=" + value)) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

uint32_t vanished_pid() {
  Result<ChildProcess> child = spawn(command("true"));
  if (!child) fatal("vanished_pid", child.error());
  // Reaped, so no process holds the pid until the kernel hands it out again.
  if (!child->wait()) fatal("vanished_pid", "the child's exit could not be collected");
  return static_cast<uint32_t>(child->pid());
}

bool nothing_left_of(const std::string& marker) {
  return eventually([&] { return processes_with_env(kCaseMarkerVar, marker).empty(); }, std::chrono::seconds(10));
}

bool start_waited_shell(const std::filesystem::path& folder, const std::string& marker, std::thread& waiter,
                        std::optional<Result<ExitStatus>>& status) {
  const std::filesystem::path started = folder / "started";
  // $! is the background sleep's pid; the shell writes it and then waits, so a newline at the end
  // of the file means the sleep runs.
  SpawnOptions options = command("sh", {"-c", "sleep 30 & echo $! > '" + started.native() + "'; wait"});
  options.env = {{kCaseMarkerVar, marker}};
  // status is captured by reference, so the caller must keep it alive and join waiter before
  // reading it.
  waiter = std::thread([options, &status] { status = run_and_wait(options); });
  return eventually([&] { return read_file(started).ends_with('\n'); }, std::chrono::seconds(10));
}

std::vector<uint32_t> live_processes() {
  std::vector<uint32_t> pids;
  for (const ProcessEntry& entry : scan_processes().entries) {
    if (!entry.ended) pids.push_back(entry.pid);
  }
  return pids;
}

bool process_running(const std::string& command_line) {
  for (uint32_t pid : live_processes()) {
    std::string arguments = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Each argument ends in a NUL: "sleep\0" "30\0" becomes "sleep 30".
    if (arguments.ends_with('\0')) arguments.pop_back();
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    if (arguments == command_line) return true;
  }
  return false;
}

namespace {

uint64_t set_soft_descriptor_limit(uint64_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fatal("getrlimit(RLIMIT_NOFILE)");
  // The previous soft limit is returned for the destructor to restore; the hard limit is left as
  // it is.
  const uint64_t previous = limit.rlim_cur;
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fatal("setrlimit(RLIMIT_NOFILE)");
  return previous;
}

}  // namespace

SoftDescriptorLimit::SoftDescriptorLimit(uint64_t soft) : previous_(set_soft_descriptor_limit(soft)) {}

SoftDescriptorLimit::~SoftDescriptorLimit() { (void)set_soft_descriptor_limit(previous_); }

std::optional<ChildProcess> start_with_pid(uint32_t pid, const SpawnOptions& options) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Writing pid - 1 makes the next pid given out in this namespace equal pid, unless another
    // process is created first; a child with the wrong pid is killed and reaped before the next of
    // up to 20 tries.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
    // Failing to write the counter ends the attempts at once.
    if (!last.good()) return std::nullopt;
    Result<ChildProcess> started = spawn(options);
    if (!started) return std::nullopt;
    if (static_cast<uint32_t>(started->pid()) == pid) return std::move(*started);
    (void)started->kill();
    (void)started->wait();
  }
  return std::nullopt;
}

}  // namespace larkspur::testing
