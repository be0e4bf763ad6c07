#pragma once
// Reading bytes written in a named character set as UTF-8 text.

#include <string>
#include <string_view>

namespace larkspur {

// The `charset` parameter of a Content-Type value, its quotes removed; "" when
// there is none. The parameter's name is matched without case.
std::string content_type_charset(std::string_view content_type);

// The bytes as UTF-8 text: converted from `charset` when the system's iconv
// knows it, read as UTF-8 otherwise. Bytes that cannot be decoded become
// U+FFFD; decoding never fails.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace larkspur
