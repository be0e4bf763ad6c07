// Process facts that every POSIX system answers the same way.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {
namespace {

bool is_valid_pid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

}  // namespace

bool process_present(uint32_t pid) {
  if (!is_valid_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const ProcessEntry* ProcessTable::find(uint32_t pid) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), pid,
                             [](const ProcessEntry& entry, uint32_t wanted) { return entry.pid < wanted; });
  return at != entries.end() && at->pid == pid ? &*at : nullptr;
}

std::optional<int> ProcessTable::depth_below_self(const ProcessEntry& entry) const {
  const ProcessEntry* at = &entry;
  // Bounded: a chain of parents is never longer than the table.
  for (size_t depth = 1; depth <= entries.size() + 1; ++depth) {
    if (at->ppid == self) return static_cast<int>(depth);
    at = at->ppid > 1 ? find(at->ppid) : nullptr;
    if (at == nullptr) return std::nullopt;
  }
  return std::nullopt;
}

ProcessTable scan_processes() {
  ProcessTable table{static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getpgrp()), {}};
  for (uint32_t pid : list_pids()) {
    if (auto entry = read_process(pid)) table.entries.push_back(*entry);
  }
  std::sort(table.entries.begin(), table.entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return table;
}

}  // namespace larkspur
