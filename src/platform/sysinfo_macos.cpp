// Machine and process facts on macOS: sysctl and libproc.

#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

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

std::optional<ProcessEntry> read_process(uint32_t pid) {
  proc_bsdinfo info{};
  int size = proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (size != static_cast<int>(sizeof info)) return std::nullopt;
  pid_t sid = ::getsid(static_cast<pid_t>(pid));
  return ProcessEntry{pid,
                      info.pbi_ppid,
                      info.pbi_pgid,
                      sid > 0 ? static_cast<uint32_t>(sid) : 0,
                      info.pbi_start_tvsec * 1000000ull + info.pbi_start_tvusec,
                      info.pbi_status == SZOMB};
}

bool is_own_process(const ProcessTable& table, const ProcessEntry& entry) {
  if (entry.pid == table.self) return false;
  return table.depth_below_self(entry).has_value() || (table.self_group != 0 && entry.pgid == table.self_group);
}

}  // namespace larkspur
