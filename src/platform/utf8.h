#pragma once
// Reading bytes as UTF-8 text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// The characters of the text; nothing when the bytes are not valid UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// One character in UTF-8, appended to `out`.
void append_utf8(std::string& out, char32_t point);

// The bytes as text: each ill-formed sequence (its longest valid-looking
// start, at least one byte) becomes one U+FFFD; everything else is kept.
std::string lossy_utf8(std::string_view bytes);

// The same text appended to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// A path shown as text, invalid UTF-8 replaced as above.
std::string path_text(const std::filesystem::path& path);

// The bytes with A-Z turned into a-z; every other byte, non-ASCII ones
// included, as it is.
std::string ascii_lower(std::string_view bytes);

}  // namespace larkspur
