#pragma once
// The bridge's messages as the web engine hands them to the UI process:
// JavaScriptCore values of the engine's own context, read no further than a
// verdict needs. A flood of alike messages refused from their heads (a remote
// page posting the same text again and again) is answered with the answer
// already built, without copying or building anything per message.

#include <jsc/jsc.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "context/bridge_message.h"

namespace larkspur {

// JSON as the shell hands it to a page: bytes that are not UTF-8 replaced.
std::string json_text(const nlohmann::json& value);

// The answer to a refused message, as the bridge's script reads it.
nlohmann::json refusal(const nlohmann::json& id, std::string text);

class BridgeReader {
 public:
  // `key`: the bridge's secret, as read_bridge_message takes it.
  explicit BridgeReader(std::string key);
  ~BridgeReader();
  BridgeReader(const BridgeReader&) = delete;
  BridgeReader& operator=(const BridgeReader&) = delete;

  // The answer to `message`, a string value of the message's context that the
  // caller owns: `answer_text` writes it from the message's verdict. A message
  // alike (see BridgeMessage::judged_by_head) to the last one refused from its
  // head gets that one's answer again, unread.
  JSCValue* answer(JSCValue* message, const std::function<std::string(const BridgeMessage&)>& answer_text);

 private:
  void use_context(JSCContext* context);
  void forget();
  // Whether the text is alike to the last one it was asked about; with null,
  // that one is forgotten.
  bool alike_to_last(JSCValue* message);

  std::string key_;
  JSCContext* context_ = nullptr;
  JSCValue* alike_to_last_ = nullptr;  // a function of the context
  JSCValue* last_answer_ = nullptr;    // to the text the context remembers
};

}  // namespace larkspur
