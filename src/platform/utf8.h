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

// How many bytes the first `count` characters of UTF-8 text take (all of it
// when it has no more).
size_t leading_size(std::string_view text, size_t count);

// Text from a peer, kept to `count` characters: longer text is cut there and
// marked with "…", so that no peer fills a log line, the status record or a
// page event with text of its own choosing.
std::string cut_peer_text(std::string_view text, size_t count);

// Text from a peer made inert for the log: a line feed, a carriage return and
// a tab are written as \n, \r and \t, the other C0 controls, DEL and the C1
// controls as \u{hex} (ESC as \u{1b}), and bytes that are not UTF-8 as U+FFFD,
// so that no peer can start a line of its own or send a terminal that follows
// the log an escape sequence. Everything else is kept.
std::string inert_peer_text(std::string_view text);

// A path shown as text, invalid UTF-8 replaced as above.
std::string path_text(const std::filesystem::path& path);

// The bytes with A-Z turned into a-z; every other byte, non-ASCII ones
// included, as it is.
std::string ascii_lower(std::string_view bytes);

}  // namespace larkspur
