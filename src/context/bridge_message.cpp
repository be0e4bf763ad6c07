#include "context/bridge_message.h"

#include <algorithm>

#include "context/permissions.h"
#include "platform/bounded_json.h"

namespace larkspur {
namespace {

using nlohmann::json;

// Reads a JSON text without building it (the parser keeps its own stack, so
// any depth is safe): how deep it nests and, when it is an object, the last
// of each of its members "id" and "cmd".
struct JsonOutline {
  bool object = false;  // the text begins with an object
  size_t depth = 0;
  size_t deepest = 0;
  std::string member;  // the top-level key whose value comes next
  json id;             // null, a number or a string
  std::optional<std::string> command;

  // The value of a top-level member; null stands for an array or an object.
  void take(json value) {
    if (member == "id") {
      id = value.is_number() || value.is_string() ? std::move(value) : json(nullptr);
    } else if (member == "cmd") {
      command = value.is_string() ? std::optional(std::move(value.get_ref<std::string&>())) : std::nullopt;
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

// Reads `text` into `outline`; false when it is not JSON. A raw NUL is never
// JSON, but the parser would take one for the end of the text.
bool read_outline(std::string_view text, JsonOutline& outline) {
  return text.find('\0') == std::string_view::npos && json::sax_parse(text, &outline);
}

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether `text` begins as the bridge script writes every message: {"key":"…"
bool begins_with_key(std::string_view text, std::string_view key) {
  const std::string member = R"({"key":)" + json(std::string(key)).dump();
  return text.size() >= member.size() && same_key(text.substr(0, member.size()), member);
}

BridgeMessage refused(json id, std::string_view text) {
  BridgeMessage message;
  message.id = std::move(id);
  message.refusal = std::string(text);
  return message;
}

BridgeMessage refused_by_head(json id, std::string_view text) {
  BridgeMessage message = refused(std::move(id), text);
  message.judged_by_head = true;
  return message;
}

constexpr std::string_view kTooLarge = "Malformed message: larger than 1 MiB";
constexpr std::string_view kNotAnObject = "Malformed message: not a JSON object";
constexpr std::string_view kNoCommand = "Malformed message: no command name";

// Only the head of a message without the key is read: nothing after it can
// make the message acceptable, so it is not read to name the refusal either.
// A head that holds the whole message (`cut` false) judges it whole.
BridgeMessage refuse_keyless(std::string_view text, bool cut) {
  JsonOutline outline;
  const bool parsed = read_outline(text.substr(0, kKeylessHeadBytes), outline);
  if (!outline.object || (!parsed && !cut)) return refused_by_head(nullptr, kNotAnObject);
  if (!outline.command) return refused_by_head(std::move(outline.id), kNoCommand);
  return refused_by_head(std::move(outline.id), not_allowed_text(*outline.command));
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text, std::string_view key) {
  if (text.size() > kMaxBridgeMessageBytes) return refused(nullptr, kTooLarge);
  if (!begins_with_key(text, key)) return refuse_keyless(text, text.size() > kKeylessHeadBytes);
  // Shape and depth are judged from the outline; nothing of the message is
  // built before they pass, and nothing deeper than the bound is built at all.
  JsonOutline outline;
  if (!read_outline(text, outline)) return refused(nullptr, kNotAnObject);
  if (!outline.command) return refused(std::move(outline.id), kNoCommand);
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

BridgeMessage read_bridge_message(size_t units, const std::function<std::string(size_t)>& prefix,
                                  std::string_view key) {
  // Each unit is at least one byte of UTF-8.
  if (units > kMaxBridgeMessageBytes) return refused_by_head(nullptr, kTooLarge);
  // A shorter copy ends where the engine met a lone surrogate, which UTF-8
  // cannot hold: a byte that is never JSON stands in for it and the rest.
  auto copy = [&](size_t wanted) {
    std::string text = prefix(wanted);
    if (text.size() < wanted) text += '\xFF';
    return text;
  };
  if (units <= kKeylessHeadBytes) return parse_bridge_message(copy(units), key);
  const std::string head = copy(kKeylessHeadBytes);
  if (!begins_with_key(head, key)) return refuse_keyless(head, true);
  return parse_bridge_message(copy(units), key);
}

// No more values than the largest message can hold: its size bounds its width.
std::optional<json> parse_bridge_json(std::string_view text) {
  return parse_bounded_json(text, kMaxBridgeNesting, kMaxBridgeMessageBytes);
}

}  // namespace larkspur
