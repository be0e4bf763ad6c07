// Machine and process facts on macOS: sysctl and libproc.

#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {

std::optional<uint64_t> total_memory_bytes() {
  uint64_t bytes = 0;
  size_t size = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) return std::nullopt;
  return bytes;
}

std::vector<uint32_t> list_pids() {
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return {};
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  std::vector<uint32_t> listed;
  for (size_t i = 0; bytes > 0 && i < static_cast<size_t>(bytes) / sizeof(pid_t); ++i) {
    if (pids[i] > 0) listed.push_back(static_cast<uint32_t>(pids[i]));
  }
  return listed;
}

std::optional<uint32_t> parent_of(uint32_t pid) {
  proc_bsdshortinfo info{};
  int size = proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info);
  if (size != static_cast<int>(sizeof info)) return std::nullopt;
  return info.pbsi_ppid;
}

}  // namespace larkspur
