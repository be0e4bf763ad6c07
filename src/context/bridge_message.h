#pragma once
// Reading one message of the script bridge: the checks every message passes
// before its command is looked at.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspur {

// A bridge message larger than this is refused unread.
inline constexpr size_t kMaxBridgeMessageBytes = size_t{1} << 20;

// Arrays and objects in a bridge message (the message object is the first
// level) and in the answers built from it nest at most this deep. Copying and
// writing JSON recurse once per level, so a deeper value is refused before it
// is built; the launcher's own pages send two levels.
inline constexpr size_t kMaxBridgeNesting = 64;

// The bridge script writes the key as the first member of every message, so a
// message that does not begin with it did not come from the bridge: it is
// judged from this many bytes of its beginning (room for an id and a command
// name), whatever follows them.
inline constexpr size_t kKeylessHeadBytes = 4096;

struct BridgeMessage {
  nlohmann::json id;  // null, a number or a string: echoed in the answer
  std::string cmd;
  nlohmann::json args;                 // an object when the message had none
  std::optional<std::string> refusal;  // set: answer with this text and run nothing
  // Set by read_bridge_message when it refused the message for its length
  // alone or for want of the key in front: then only the message's length
  // class (at most kKeylessHeadBytes units, at most kMaxBridgeMessageBytes,
  // more) and its first min(length, kKeylessHeadBytes) units were judged, and
  // every message alike in both gets the same verdict.
  bool judged_by_head = false;
};

// `text` is the message as the page sent it, NULs included; `key` the bridge's
// secret, without which the message did not come from the bridge of a local page.
BridgeMessage parse_bridge_message(std::string_view text, std::string_view key);

// The same verdict for a message held by the web engine, copying no more of it
// than the verdict needs. `units` is its length in UTF-16 code units (its UTF-8
// size lies between that and three times it); `prefix(n)` copies its first n
// units as UTF-8. A message without the key is judged by its length in units.
BridgeMessage read_bridge_message(size_t units, const std::function<std::string(size_t)>& prefix,
                                  std::string_view key);

// `text` as JSON; nothing when it is not JSON or nests deeper than kMaxBridgeNesting.
std::optional<nlohmann::json> parse_bridge_json(std::string_view text);

}  // namespace larkspur
