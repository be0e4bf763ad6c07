#include "context/bridge_message.h"

#include <algorithm>

#include "context/permissions.h"

namespace larkspur {
namespace {

using nlohmann::json;

// Reads a JSON text without building it (the parser keeps its own stack, so
// any depth is safe): how deep it nests and, when it is an object, the last
// of each of its members "id", "cmd" and "key".
struct JsonOutline {
  bool object = false;  // the text begins with an object
  size_t depth = 0;
  size_t deepest = 0;
  std::string member;  // the top-level key whose value comes next
  json id;             // null, a number or a string
  std::optional<std::string> command;
  std::optional<std::string> given_key;

  // The value of a top-level member; null stands for an array or an object.
  void take(json value) {
    if (member == "id") {
      id = value.is_number() || value.is_string() ? std::move(value) : json(nullptr);
    } else if (member == "cmd" || member == "key") {
      std::optional<std::string>& slot = member == "cmd" ? command : given_key;
      slot = value.is_string() ? std::optional(std::move(value.get_ref<std::string&>())) : std::nullopt;
    }
  }
  template <class T>
  bool scalar(T&& value) {
    if (depth == 1) take(json(std::forward<T>(value)));
    return true;
  }
  bool open() {
    if (depth == 1) take(nullptr);
    deepest = std::max(deepest, ++depth);
    return true;
  }

  // The parser's event interface.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
  bool string(std::string& value) { return depth == 1 ? scalar(std::move(value)) : true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) {
    if (depth == 0) object = true;
    return open();
  }
  bool start_array(size_t) { return open(); }
  bool key(std::string& name) {
    if (depth == 1) member = std::move(name);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(size_t, const std::string&, const json::exception&) { return false; }
};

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
  // Shape and key are judged from the outline; nothing of the message is built
  // before they pass, and nothing deeper than the bound is built at all.
  JsonOutline outline;
  if (!json::sax_parse(text, &outline) || !outline.object)
    return refused(nullptr, "Malformed message: not a JSON object");
  if (!outline.command) return refused(std::move(outline.id), "Malformed message: no command name");
  if (!outline.given_key || !same_key(*outline.given_key, key))
    return refused(std::move(outline.id), not_allowed_text(*outline.command));
  if (outline.deepest > kMaxBridgeNesting)
    return refused(std::move(outline.id),
                   "Malformed message: nested deeper than " + std::to_string(kMaxBridgeNesting) + " levels");
  json msg = json::parse(text, nullptr, false);
  BridgeMessage message;
  message.id = std::move(outline.id);
  message.cmd = std::move(*outline.command);
  message.args = msg.contains("args") ? std::move(msg["args"]) : json::object();
  return message;
}

std::optional<json> parse_bridge_json(std::string_view text) {
  JsonOutline outline;
  if (!json::sax_parse(text, &outline) || outline.deepest > kMaxBridgeNesting) return std::nullopt;
  return json::parse(text, nullptr, false);
}

}  // namespace larkspur
