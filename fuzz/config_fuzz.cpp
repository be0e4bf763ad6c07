// The configuration reader on arbitrary text: it answers a value or an error
// naming line and column, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  larkspur::Result<larkspur::AppConfig> config = larkspur::load_app_config(text);
  if (!config && config.error().find(" at line ") == std::string::npos) __builtin_trap();
  return 0;
}
