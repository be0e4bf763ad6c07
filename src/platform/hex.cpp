/*
 * Turns bytes into lower-case hexadecimal text. hex_text writes two digits per byte, high half
 * first; random_hex fills a buffer from getentropy in chunks and passes it to hex_text;
 * code_point_escape writes one character's value with the fewest digits.
 */
#include "platform/hex.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkspur {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// getentropy gives at most this much in one call.
constexpr size_t kEntropyChunk = 256;

}  // namespace

std::string hex_text(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0xF];
  }
  return text;
}

Result<std::string> random_hex(size_t count) {
  std::vector<unsigned char> bytes(count);
  for (size_t done = 0; done < count;) {
    // For example, a count of 600 is read as 256, 256 and 88 bytes.
    const size_t part = std::min(count - done, kEntropyChunk);
    if (::getentropy(bytes.data() + done, part) != 0) return fail("getentropy: " + errno_text(errno));
    done += part;
  }
  return hex_text(bytes);
}

std::string code_point_escape(char32_t point) {
  std::string digits;
  for (auto value = static_cast<uint32_t>(point); value != 0 || digits.empty(); value >>= 4) {
    digits.insert(digits.begin(), kHexDigits[value & 0xF]);
  }
  return "\\u{" + digits + "}";
}

}  // namespace larkspur
