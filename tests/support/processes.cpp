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

long peak_memory_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace larkspur::testing
