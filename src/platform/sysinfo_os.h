#pragma once
// The two facts each operating system reads its own way; the rest of the
// process facts are plain POSIX (sysinfo_posix.cpp).

#include <cstdint>
#include <optional>
#include <vector>

namespace larkspur {

// Every pid in the process table.
std::vector<uint32_t> list_pids();

// The parent of one pid; nothing when it is gone.
std::optional<uint32_t> parent_of(uint32_t pid);

}  // namespace larkspur
