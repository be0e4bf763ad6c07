#include "platform/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace larkspur {

void fatal(std::string_view text, std::string_view cause) {
  std::string line(text);
  if (!cause.empty()) {
    line += ": ";
    line += cause;
  }
  line += '\n';
  // One write, no stdio buffering: the process aborts right after.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace larkspur
