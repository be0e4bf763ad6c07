// Process facts that every POSIX system answers the same way.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {
namespace {

bool is_valid_pid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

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

bool process_present(uint32_t pid) {
  if (!is_valid_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<uint32_t> process_group_of(uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) return std::nullopt;
  return static_cast<uint32_t>(group);
}

std::vector<uint32_t> process_tree(uint32_t pid) {
  if (!process_present(pid)) return {};
  std::multimap<uint32_t, uint32_t> children;
  for (uint32_t child : list_pids()) {
    if (auto parent = parent_of(child)) children.emplace(*parent, child);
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
  // The first process (init, or a namespace's own first process) is never ours to stop.
  if (pid <= 1 || pid == self || !process_present(pid)) return false;
  if (is_descendant_of(pid, self)) return true;
  auto group = process_group_of(pid);
  return group && *group == static_cast<uint32_t>(::getpgrp());
}

}  // namespace larkspur
