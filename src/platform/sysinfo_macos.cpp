// Machine and process facts on macOS: sysctl and libproc.

#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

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

// KERN_PROCARGS2 gives, for a process of the same user: argc (an int), the
// executable's path, NUL padding, the argc arguments, then the environment
// and after it the system's own "key=value" strings (never the launcher's
// mark), each string NUL-terminated.
bool environment_holds(uint32_t pid, std::string_view entry) {
  int argmax = 0;
  size_t size = sizeof argmax;
  int max_query[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(max_query, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(argmax));
  size = buffer.size();
  int args_query[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  if (::sysctl(args_query, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return false;
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  std::string_view rest(buffer.data() + sizeof argc, size - sizeof argc);
  size_t at = rest.find('\0');  // the end of the executable's path
  at = at == std::string_view::npos ? at : rest.find_first_not_of('\0', at);
  for (int arg = 0; arg < argc && at != std::string_view::npos; ++arg) {
    at = rest.find('\0', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos || at >= rest.size()) return false;
  return holds_entry(rest.substr(at), entry);
}

}  // namespace larkspur
