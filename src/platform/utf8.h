#pragma once
// Reading bytes as UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// The characters of the text; nothing when the bytes are not valid UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// One character in UTF-8, appended to `out`.
void append_utf8(std::string& out, char32_t point);

}  // namespace larkspur
