// Machine and process facts on macOS: sysctl and libproc.

#include <libproc.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/sysinfo.h"

namespace larkspur {
namespace {

std::optional<uint32_t> parent_of(uint32_t pid) {
  proc_bsdshortinfo info{};
  int size = proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info);
  if (size != static_cast<int>(sizeof info)) return std::nullopt;
  return info.pbsi_ppid;
}

bool is_descendant_of(uint32_t pid, uint32_t ancestor) {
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
  uint64_t bytes = 0;
  size_t size = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) return std::nullopt;
  return bytes;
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
  int count = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (count <= 0) return {pid};
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(count) / sizeof(pid_t) + 64);
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(pid_t) : 0);
  std::multimap<uint32_t, uint32_t> children;
  for (pid_t child : pids) {
    if (child <= 0) continue;
    if (auto parent = parent_of(static_cast<uint32_t>(child))) children.emplace(*parent, static_cast<uint32_t>(child));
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
