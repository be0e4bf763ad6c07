/*
 * Checks, decodes and cleans UTF-8 text. sequence_length judges one sequence by the UTF-8 rules:
 * no overlong forms, no surrogates, nothing past U+10FFFF. On top of it, decode_utf8 fails the
 * whole text on one bad sequence, while append_lossy_utf8 puts one U+FFFD in place of each bad
 * run. leading_size and cut_peer_text trim text to a number of characters. inert_peer_text first
 * makes the text valid, then escapes its control characters.
 */
#include "platform/utf8.h"

#include <cstdint>

#include "platform/hex.h"

namespace larkspur {



namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the bytes
// that one replacement character stands for.
size_t sequence_length(std::string_view bytes, size_t i, size_t& bad) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  bad = 1;
  if (lead < 0x80) return 1;
  size_t extra = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // C0 and C1 are refused as leads because every sequence they start is an overlong form of a
  // one-byte character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    // E0 needs a second byte of at least A0, else the form is overlong; ED allows at most 9F, else
    // the result is a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    // F0 rules out overlong four-byte forms, and F4 caps the result at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= extra; ++k) {
    if (i + k >= bytes.size()) return 0;
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    const bool fits = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return 0;
    // bad grows with each fitting byte: for E2 82 followed by 'A', the check fails at 'A' with bad
    // at 2, so one replacement stands for two bytes and 'A' is then read on its own.
    bad = k + 1;
  }
  return extra + 1;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::u32string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    const size_t length = sequence_length(bytes, i, bad);
    if (length == 0) return std::nullopt;
    // kLeadBits keeps the payload bits of the lead byte for that length: C3 A9 gives (C3 & 1F) <<
    // 6 | (A9 & 3F) = 0xE9.
    uint32_t point = static_cast<unsigned char>(bytes[i]) & kLeadBits[length];
    for (size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    text.push_back(static_cast<char32_t>(point));
    i += length;
  }
  return text;
}

void append_utf8(std::string& out, char32_t point) {
  const auto p = static_cast<uint32_t>(point);
  if (p < 0x80) {
    out += static_cast<char>(p);
  } else if (p < 0x800) {
    out += static_cast<char>(0xC0 | (p >> 6));
    out += static_cast<char>(0x80 | (p & 0x3F));
  } else if (p < 0x10000) {
    out += static_cast<char>(0xE0 | (p >> 12));
    out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (p & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (p >> 18));
    out += static_cast<char>(0x80 | ((p >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (p & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    if (const size_t length = sequence_length(bytes, i, bad); length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      append_utf8(out, U'\uFFFD');
      i += bad;
    }
  }
}

size_t leading_size(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end) {
    // Only lead bytes are counted, so the loop stops on the lead byte of the character after the
    // first count: "aéb" with count 2 gives 3, and text with no more than count characters gives
    // its full size.
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) break;
  }
  return end;
}

std::string cut_peer_text(std::string_view text, size_t count) {
  const size_t kept = leading_size(text, count);
  // The ellipsis is added only when something was cut: "abcdef" with count 3 gives "abc…".
  if (kept == text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + "…";
}

std::string inert_peer_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // C1 controls, U+0080 to U+009F, are 0xC2 and the code point itself.
    const bool c1 = c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Other C0 controls, DEL and C1 controls are escaped by code point. For C1 the second byte is
    // the code point itself, so C2 85 passes 0x85 and both bytes are consumed.
    out += code_point_escape(c1 ? static_cast<unsigned char>(valid[++i]) : c);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Only A to Z change, so the bytes of UTF-8 multi-byte sequences pass through intact.
std::string ascii_lower(std::string_view bytes) {
  std::string lower(bytes);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace larkspur
