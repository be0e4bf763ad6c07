// The parser of `lsof -t` output: whatever the tool prints, only real pids come back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/process_stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  size_t lines = 1;
  for (char c : output) lines += c == '\n';
  const std::vector<uint32_t> pids = larkspur::parse_lsof_pids(output);
  if (pids.size() > lines) __builtin_trap();
  for (uint32_t pid : pids)
    if (pid == 0) __builtin_trap();
  return 0;
}
