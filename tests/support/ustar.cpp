#include "support/ustar.h"

#include <cstring>

#include "platform/fatal.h"

namespace larkspur::testing {

namespace {

constexpr size_t kBlock = 512;

void put_text(char* field, size_t width, const std::string& text) {
  if (text.size() > width) fatal("ustar: too long for its field", text);
  std::memcpy(field, text.data(), text.size());
}

// An octal number in a field of `width` bytes: zero-padded digits, then a NUL.
void put_octal(char* field, size_t width, unsigned long long value) {
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  if (value != 0) fatal("ustar: number too large for its field");
  field[width - 1] = '\0';
}

// A name longer than 100 bytes is split at a "/" into a prefix and the rest.
void put_name(char* header, const std::string& name) {
  if (name.size() <= 100) return put_text(header, 100, name);
  const size_t cut = name.rfind('/', 155);
  if (cut == std::string::npos || name.size() - cut - 1 > 100) fatal("ustar: name cannot be stored", name);
  put_text(header, 100, name.substr(cut + 1));
  put_text(header + 345, 155, name.substr(0, cut));
}

}  // namespace

std::string ustar(const std::vector<TarEntry>& entries) {
  std::string archive;
  for (const TarEntry& entry : entries) {
    char header[kBlock] = {};
    put_name(header, entry.name);
    put_octal(header + 100, 8, entry.mode);
    put_octal(header + 108, 8, entry.uid);
    put_octal(header + 116, 8, entry.gid);
    put_octal(header + 124, 12, entry.type == TarEntry::File ? entry.content.size() : 0);
    put_octal(header + 136, 12, 0);
    header[156] = entry.type;
    put_text(header + 157, 100, entry.link);
    std::memcpy(header + 257, "ustar\0" "00", 8);
    put_octal(header + 329, 8, entry.major);
    put_octal(header + 337, 8, entry.minor);
    // The checksum is summed with its own field read as spaces.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char byte : header) sum += byte;
    put_octal(header + 148, 7, sum);
    archive.append(header, kBlock);
    if (entry.type == TarEntry::File) {
      archive += entry.content;
      archive.append((kBlock - entry.content.size() % kBlock) % kBlock, '\0');
    }
  }
  archive.append(2 * kBlock, '\0');
  return archive;
}

}  // namespace larkspur::testing
