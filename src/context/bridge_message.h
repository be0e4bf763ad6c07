#pragma once
// Reading one message of the script bridge: the checks every message passes
// before its command is looked at.

#include <cstddef>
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

struct BridgeMessage {
  nlohmann::json id;  // null, a number or a string: echoed in the answer
  std::string cmd;
  nlohmann::json args;                 // an object when the message had none
  std::optional<std::string> refusal;  // set: answer with this text and run nothing
};

// `text` is the message as the page sent it; `key` the bridge's secret, without
// which the message did not come from the bridge of a local page.
BridgeMessage parse_bridge_message(std::string_view text, std::string_view key);

// `text` as JSON; nothing when it is not JSON or nests deeper than kMaxBridgeNesting.
std::optional<nlohmann::json> parse_bridge_json(std::string_view text);

}  // namespace larkspur
