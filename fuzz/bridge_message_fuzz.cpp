// One bridge message as a page may post it, up to the size limit. The corpus
// carries the key "k", so the fuzzer also reaches past the key check, and
// nesting far past what a recursive copy survives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const larkspur::BridgeMessage message = larkspur::parse_bridge_message(text, "k");
  if (!message.id.is_null() && !message.id.is_number() && !message.id.is_string()) __builtin_trap();
  // The answer carries the id back to the page as JSON text; an emitted
  // payload is written out from the arguments.
  (void)message.id.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  (void)message.args.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return 0;
}
