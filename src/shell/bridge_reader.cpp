#include "shell/bridge_reader.h"

#include <string_view>
#include <utility>

namespace larkspur {
namespace {

// Kept in the engine's context, which no page reaches: whether a text is
// alike to the last one it was given, in length class (judged whole, judged
// from its head, judged by its length alone: as read_bridge_message does) and
// in what its verdict rests on, compared where the texts lie instead of copied
// out. Called with no text, it forgets. It keeps at most one message.
constexpr std::string_view kAlikeToTheLast = R"JS((function (headUnits, maxUnits) {
  "use strict";
  let last = null, lastClass = -1;
  const classOf = text => text.length > maxUnits ? 2 : text.length > headUnits ? 1 : 0;
  return function (text) {
    if (text === undefined) {
      last = null;
      lastClass = -1;
      return false;
    }
    const lengthClass = classOf(text);
    const alike = lengthClass === lastClass &&
                  (lengthClass === 2 || (lengthClass === 1 ? text.startsWith(last) : text === last));
    if (!alike) {
      lastClass = lengthClass;
      last = lengthClass === 2 ? null : lengthClass === 1 ? text.slice(0, headUnits) : text;
    }
    return alike;
  };
}))JS";

// The length of a page's string in UTF-16 code units, read without copying the string.
size_t js_length(JSCValue* text) {
  JSCValue* length = jsc_value_object_get_property(text, "length");
  const double units = jsc_value_to_double(length);
  g_object_unref(length);
  return units > 0 ? static_cast<size_t>(units) : 0;
}

// The first `units` code units of a page's string as UTF-8, NULs included
// (jsc_value_to_string would end the copy at the first NUL).
std::string js_prefix(JSCValue* text, size_t units) {
  JSCValue* part = jsc_value_object_invoke_method(text, "slice", G_TYPE_INT, 0, G_TYPE_INT, static_cast<int>(units),
                                                  G_TYPE_NONE);
  GBytes* bytes = jsc_value_to_string_as_bytes(part);
  g_object_unref(part);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string copy(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return copy;
}

BridgeMessage read_message(JSCValue* message, std::string_view key) {
  if (!jsc_value_is_string(message)) {
    BridgeMessage refused;
    refused.refusal = "Malformed message: not a JSON text";
    return refused;
  }
  return read_bridge_message(js_length(message), [message](size_t units) { return js_prefix(message, units); }, key);
}

void drop(JSCValue*& value) {
  if (value) g_object_unref(value);
  value = nullptr;
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

nlohmann::json refusal(const nlohmann::json& id, std::string text) {
  return {{"id", id}, {"ok", false}, {"error", std::move(text)}};
}

BridgeReader::BridgeReader(std::string key) : key_(std::move(key)) {}

BridgeReader::~BridgeReader() { forget(); }

void BridgeReader::forget() {
  drop(alike_to_last_);
  drop(last_answer_);
  if (context_) g_object_unref(context_);
  context_ = nullptr;
}

void BridgeReader::use_context(JSCContext* context) {
  if (context == context_) return;
  forget();
  context_ = JSC_CONTEXT(g_object_ref(context));
  JSCValue* make =
      jsc_context_evaluate(context, kAlikeToTheLast.data(), static_cast<gssize>(kAlikeToTheLast.size()));
  alike_to_last_ = jsc_value_function_call(make, G_TYPE_UINT, static_cast<guint>(kKeylessHeadBytes), G_TYPE_UINT,
                                           static_cast<guint>(kMaxBridgeMessageBytes), G_TYPE_NONE);
  g_object_unref(make);
}

bool BridgeReader::alike_to_last(JSCValue* message) {
  JSCValue* result = message ? jsc_value_function_call(alike_to_last_, JSC_TYPE_VALUE, message, G_TYPE_NONE)
                             : jsc_value_function_call(alike_to_last_, G_TYPE_NONE);
  const bool alike = jsc_value_to_boolean(result);
  g_object_unref(result);
  return alike;
}

JSCValue* BridgeReader::answer(JSCValue* message,
                               const std::function<std::string(const BridgeMessage&)>& answer_text) {
  JSCContext* context = jsc_value_get_context(message);
  const bool text = jsc_value_is_string(message);
  if (text) {
    use_context(context);
    if (alike_to_last(message)) return JSC_VALUE(g_object_ref(last_answer_));
  }
  const BridgeMessage verdict = read_message(message, key_);
  JSCValue* value = jsc_value_new_string(context, answer_text(verdict).c_str());
  // The context remembers a text only while its answer is kept here, and only
  // when that answer holds for every text alike to it: a message read whole,
  // one with the key among them, is forgotten.
  if (text) {
    drop(last_answer_);
    if (verdict.judged_by_head) {
      last_answer_ = JSC_VALUE(g_object_ref(value));
    } else {
      alike_to_last(nullptr);
    }
  }
  return value;
}

}  // namespace larkspur
