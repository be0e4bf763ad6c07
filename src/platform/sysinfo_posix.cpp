// Process facts that every POSIX system answers the same way.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {
namespace {

// Pid 0 and values above INT32_MAX are refused: as pid_t they would be 0 or negative, and kill
// then addresses a process group or every process it may signal.
bool is_valid_pid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

}  // namespace

bool process_present(uint32_t pid) {
  if (!is_valid_pid(pid)) return false;
  // Signal 0 only checks that the process exists; EPERM means it exists but belongs to a user the
  // launcher may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const ProcessEntry* ProcessTable::find(uint32_t pid) const {
  // Binary search, so the entries must be sorted by pid, as scan_processes leaves them.
  auto at = std::lower_bound(entries.begin(), entries.end(), pid,
                             [](const ProcessEntry& entry, uint32_t wanted) { return entry.pid < wanted; });
  return at != entries.end() && at->pid == pid ? &*at : nullptr;
}

bool holds_entry(std::string_view block, std::string_view entry) {
  // Each NUL-separated piece, the last one even without a closing NUL, is compared whole: in a
  // block holding A=10 then A=1, the entry "A=1" matches only the second piece.
  while (!block.empty()) {
    size_t end = block.find('\0');
    if (block.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) return false;
    block.remove_prefix(end + 1);
  }
  return false;
}

std::string identity_name(const ProcessIdentity& process) {
  // Pid 4242 started at 98765 gives "4242-98765".
  return std::to_string(process.pid) + "-" + std::to_string(process.start);
}

// "4242-98765.lock" gives pid 4242, start 98765 and the rest ".lock"; a name without digits after
// the dash gives nothing.
std::optional<std::pair<ProcessIdentity, std::string_view>> parse_identity_name(std::string_view name) {
  ProcessIdentity process;
  const char* end = name.data() + name.size();
  const auto [after_pid, pid_error] = std::from_chars(name.data(), end, process.pid);
  if (pid_error != std::errc() || after_pid == end || *after_pid != '-') return std::nullopt;
  const auto [after_start, start_error] = std::from_chars(after_pid + 1, end, process.start);
  if (start_error != std::errc()) return std::nullopt;
  return std::pair{process, std::string_view(after_start, static_cast<size_t>(end - after_start))};
}

std::optional<ProcessIdentity> own_identity() {
  const auto pid = static_cast<uint32_t>(::getpid());
  std::optional<ProcessEntry> self = read_process(pid);
  if (!self) return std::nullopt;
  return ProcessIdentity{pid, self->start};
}

bool identity_alive(const ProcessIdentity& process) {
  std::optional<ProcessEntry> now = read_process(process.pid);
  // A reused pid shows another start time, so the process counts as alive only when the start
  // matches and it has not ended.
  return now && now->start == process.start && !now->ended;
}

ProcessTable scan_processes() {
  ProcessTable table{static_cast<uint32_t>(::getpid()), {}};
  // Processes that end between listing and reading are dropped, and the sort gives find the pid
  // order it needs.
  for (uint32_t pid : list_pids()) {
    if (auto entry = read_process(pid)) table.entries.push_back(*entry);
  }
  std::sort(table.entries.begin(), table.entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return table;
}

}  // namespace larkspur
