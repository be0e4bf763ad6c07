#pragma once
// What one line of the runtime's pull reply means, apart from acting on it,
// and how the reply is cut into lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace larkspur {

// The runtime's own lines are short; a longer line is cut, so that whatever
// answers on the runtime's port cannot grow the launcher with a line that
// never ends.
inline constexpr size_t kMaxPullLineBytes = 64 * 1024;

// JSON from the runtime nests four levels at most; deeper text is refused unread.
inline constexpr size_t kMaxRuntimeJsonDepth = 64;

// A pull line of the runtime holds a handful of values; a wider line is
// refused unread, as a line that is not JSON is.
inline constexpr size_t kMaxPullLineValues = 1024;

// A status text longer than this many characters is cut and marked with "…".
inline constexpr size_t kMaxPullStatusCharacters = 200;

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

// The reply as it arrives, cut into lines at line feeds.
struct PullReplyLines {
  std::string pending;   // the line at hand, until its line feed arrives
  bool cutting = false;  // the line at hand passed kMaxPullLineBytes: all of it is dropped
};

// Takes the next chunk of the reply. `on_line` gets each line that ends in it,
// its line feed removed; returning false stops the reading (the rest of the
// chunk is left) and the call returns false. A line longer than
// kMaxPullLineBytes never reaches `on_line`: `on_cut` runs once, as the line
// passes the bound, and the line is dropped up to its line feed.
bool feed_pull_reply(PullReplyLines& reply, std::string_view chunk,
                     const std::function<bool(std::string_view line)>& on_line, const std::function<void()>& on_cut);

}  // namespace larkspur
