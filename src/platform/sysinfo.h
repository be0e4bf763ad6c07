#pragma once
// Facts about the machine and its processes, read for one thing at a time.

#include <cstdint>
#include <optional>
#include <vector>

namespace larkspur {

// Total physical memory in bytes; nothing when it cannot be read.
std::optional<uint64_t> total_memory_bytes();

// Whether this one process id is in the process table (zombies count).
bool process_present(uint32_t pid);

// The process group of a pid; nothing when the pid is gone.
std::optional<uint32_t> process_group_of(uint32_t pid);

// The pid and every live process below it (children, their children, ...),
// parents before their children.
std::vector<uint32_t> process_tree(uint32_t pid);

// Whether a process is the launcher's own: a descendant of this process, or a
// member of this process's group (where the sidecar and its children run).
// This process itself and the first process (pid 1) are never counted.
bool is_own_process(uint32_t pid);

}  // namespace larkspur
