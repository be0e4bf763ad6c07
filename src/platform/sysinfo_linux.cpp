// Machine and process facts on Linux: sysinfo(2) and /proc.

#include <sys/sysinfo.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {
namespace {

std::optional<uint32_t> as_pid(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> total_memory_bytes() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::vector<uint32_t> list_pids() {
  std::vector<uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    if (auto pid = as_pid(entry.path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

// From /proc/<pid>/stat; the command name may hold spaces and parentheses, so
// the fields are read after the last ')'.
std::optional<uint32_t> parent_of(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  uint32_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace larkspur
