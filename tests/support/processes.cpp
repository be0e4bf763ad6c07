#include "support/processes.h"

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

}  // namespace larkspur::testing
