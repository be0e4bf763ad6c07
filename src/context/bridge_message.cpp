#include "context/bridge_message.h"

#include "context/permissions.h"

namespace larkspur {
namespace {

using nlohmann::json;

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

BridgeMessage refused(json id, std::string text) {
  BridgeMessage message;
  message.id = std::move(id);
  message.refusal = std::move(text);
  return message;
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text, std::string_view key) {
  if (text.size() > kMaxBridgeMessageBytes) return refused(nullptr, "Malformed message: larger than 1 MiB");
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return refused(nullptr, "Malformed message: not a JSON object");
  json id = msg.contains("id") ? msg["id"] : json(nullptr);
  if (!id.is_null() && !id.is_number() && !id.is_string()) id = nullptr;
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) return refused(id, "Malformed message: no command name");
  std::string cmd = msg["cmd"].get<std::string>();
  if (!msg.contains("key") || !msg["key"].is_string() || !same_key(msg["key"].get_ref<const std::string&>(), key))
    return refused(id, not_allowed_text(cmd));
  BridgeMessage message;
  message.id = std::move(id);
  message.cmd = std::move(cmd);
  message.args = msg.contains("args") ? std::move(msg["args"]) : json::object();
  return message;
}

}  // namespace larkspur
