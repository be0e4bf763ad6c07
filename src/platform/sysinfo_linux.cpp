// Machine and process facts on Linux: sysinfo(2) and /proc.

#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/sysinfo.h"

namespace larkspur {
namespace {

// The parent pid from /proc/<pid>/stat; the command name may hold spaces and
// parentheses, so the fields are read after the last ')'.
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

std::optional<uint32_t> as_pid(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

bool is_descendant_of(uint32_t pid, uint32_t ancestor) {
  // Bounded: a pid chain is never longer than the process table.
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    auto parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> total_memory_bytes() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

bool process_present(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<uint32_t> process_group_of(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) return std::nullopt;
  return static_cast<uint32_t>(group);
}

std::vector<uint32_t> process_tree(uint32_t pid) {
  if (!process_present(pid)) return {};
  std::multimap<uint32_t, uint32_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto child = as_pid(entry.path().filename().native());
    if (!child) continue;
    if (auto parent = parent_of(*child)) children.emplace(*parent, *child);
  }
  std::vector<uint32_t> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

bool is_own_process(uint32_t pid) {
  auto self = static_cast<uint32_t>(::getpid());
  if (pid == self || !process_present(pid)) return false;
  if (is_descendant_of(pid, self)) return true;
  auto group = process_group_of(pid);
  return group && *group == static_cast<uint32_t>(::getpgrp());
}

}  // namespace larkspur
