#pragma once
// What one line of the runtime's pull reply means, apart from acting on it.

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur {

struct PullLine {
  enum class Kind {
    Skip,      // blank, not JSON: nothing to show
    End,       // not UTF-8: ends the reading like the end of the body
    Error,     // an object with "error": the pull failed
    Progress,  // something to show: `message` and `percent`
  };
  Kind kind = Kind::Skip;
  std::string message;
  int32_t percent = -1;  // -1 without a size
  bool success = false;  // "status" was "success"
};

// One line of the reply, its line feed removed (a trailing "\r" is dropped).
PullLine parse_pull_line(std::string_view raw);

}  // namespace larkspur
