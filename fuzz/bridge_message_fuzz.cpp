// One bridge message as a page may post it, up to the size limit. The corpus
// carries the key "k" in front, so the fuzzer also reaches past the key check,
// and nesting far past what a recursive copy survives. Read as the shell reads
// it from the engine (one byte standing for one unit), the message gets the
// same verdict, and one without the key in front is copied no further than its head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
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

  size_t most_copied = 0;
  const larkspur::BridgeMessage read = larkspur::read_bridge_message(
      size,
      [&](size_t units) {
        most_copied = std::max(most_copied, units);
        return std::string(text.substr(0, units));
      },
      "k");
  if (read.refusal != message.refusal || read.id != message.id || read.cmd != message.cmd || read.args != message.args)
    __builtin_trap();
  if (most_copied > larkspur::kKeylessHeadBytes && !text.starts_with(R"({"key":"k")")) __builtin_trap();
  return 0;
}
