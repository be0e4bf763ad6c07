#pragma once
// Facts about the machine and its processes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {

// Total physical memory in bytes; nothing when it cannot be read.
std::optional<uint64_t> total_memory_bytes();

// Whether this one process id is in the process table (zombies count).
bool process_present(uint32_t pid);

// One process as a scan of the process table saw it.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgid = 0;   // 0: a group led from outside this process's view (another pid namespace)
  uint32_t sid = 0;
  uint64_t start = 0;  // start time since boot: a later process with the same pid has another
  bool ended = false;  // a zombie, whose exit nobody has collected yet
};

// The whole process table, each process read once, and the process that read it.
struct ProcessTable {
  uint32_t self = 0;
  std::vector<ProcessEntry> entries;  // in pid order

  const ProcessEntry* find(uint32_t pid) const;
};

ProcessTable scan_processes();

// The process with this pid as it is now; nothing when it is gone.
std::optional<ProcessEntry> read_process(uint32_t pid);

// One process for good: a later process with the same pid has another start time.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start = 0;
};

// "<pid>-<start>": a name that no later process shares with this one.
std::string identity_name(const ProcessIdentity& process);
// The process that `name` begins with (in identity_name's form) and the rest
// of the name; nothing when it begins otherwise.
std::optional<std::pair<ProcessIdentity, std::string_view>> parse_identity_name(std::string_view name);

// The launcher's own process; nothing when it cannot be read.
std::optional<ProcessIdentity> own_identity();

// Whether that process still runs: false once it has ended (a zombie has) or
// its pid has passed to another process.
bool identity_alive(const ProcessIdentity& process);

// Whether the environment the process was started with holds exactly this
// "NAME=VALUE" entry. False when it cannot be read: a process of another user
// (unless the launcher runs as root), a zombie, a process that is gone.
bool environment_holds(uint32_t pid, std::string_view entry);

}  // namespace larkspur
