#pragma once
// What each operating system reads its own way; the rest of the process facts
// are plain POSIX (sysinfo_posix.cpp).

#include <cstdint>
#include <vector>

namespace larkspur {

// Every pid in the process table.
std::vector<uint32_t> list_pids();

}  // namespace larkspur
