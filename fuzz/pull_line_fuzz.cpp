// One line of a pull reply, as the runtime (or anything on its port) may send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/pull_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const larkspur::PullLine line = larkspur::parse_pull_line(std::string_view(reinterpret_cast<const char*>(data), size));
  // The percentage shown on the page stays a percentage.
  if (line.percent < -1 || line.percent > 100) __builtin_trap();
  if (line.kind != larkspur::PullLine::Kind::Progress && !line.message.empty()) __builtin_trap();
  return 0;
}
