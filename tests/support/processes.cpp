#include "support/processes.h"

#include <fstream>
#include <optional>

#include "platform/sysinfo.h"
#include "support/waits.h"

namespace larkspur::testing {

bool alive(uint32_t pid) {
  const std::optional<ProcessEntry> process = read_process(pid);
  return process && !process->ended;
}

bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return !process_present(pid); }, limit);
}

std::optional<ChildProcess> start_with_pid(uint32_t pid, const SpawnOptions& options) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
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
