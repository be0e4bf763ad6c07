#pragma once
// Bytes as lower-case hexadecimal text.

#include <cstddef>
#include <span>
#include <string>

#include "platform/result.h"

namespace larkspur {

// Two digits for each byte.
std::string hex_text(std::span<const unsigned char> bytes);

// `count` bytes from the system's random source (getentropy), as hex_text.
Result<std::string> random_hex(size_t count);

// "\u{hex}" for one character, with as few digits as it takes.
std::string code_point_escape(char32_t point);

}  // namespace larkspur
