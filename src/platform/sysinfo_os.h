#pragma once
// What each operating system reads its own way; the rest of the process facts
// are plain POSIX (sysinfo_posix.cpp).

#include <cstdint>
#include <string_view>
#include <vector>

namespace larkspur {

// Every pid in the process table.
std::vector<uint32_t> list_pids();

// Whether a block of NUL-separated entries holds `entry` as one whole entry.
bool holds_entry(std::string_view block, std::string_view entry);

}  // namespace larkspur
