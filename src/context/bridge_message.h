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

struct BridgeMessage {
  nlohmann::json id;  // null, a number or a string: echoed in the answer
  std::string cmd;
  nlohmann::json args;                 // an object when the message had none
  std::optional<std::string> refusal;  // set: answer with this text and run nothing
};

// `text` is the message as the page sent it; `key` the bridge's secret, without
// which the message did not come from the bridge of a local page.
BridgeMessage parse_bridge_message(std::string_view text, std::string_view key);

}  // namespace larkspur
