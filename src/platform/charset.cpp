#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

#include "platform/utf8.h"

namespace larkspur {

namespace {

bool optional_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && optional_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && optional_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only the characters that charset names are made of: iconv would read "/"
// and "," in a name as conversion options.
bool plain_charset_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && std::string_view("!#$%&'+-^_`{}~.:").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool names_utf8(std::string_view charset) {
  std::string letters;
  for (char c : ascii_lower(charset)) {
    if (c != '-' && c != '_') letters += c;
  }
  return letters == "utf8";
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    ++at;  // past the ';'
    const size_t equals = content_type.find_first_of("=;", at);
    if (equals == std::string_view::npos) return "";
    if (content_type[equals] == ';') {
      at = equals;
      continue;
    }
    const std::string_view name = trimmed(content_type.substr(at, equals - at));
    at = equals + 1;
    while (at < content_type.size() && optional_space(content_type[at])) ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value += content_type[at];
      }
      at = content_type.find(';', at);
    } else {
      const size_t end = content_type.find(';', at);
      value = trimmed(content_type.substr(at, end == std::string_view::npos ? end : end - at));
      at = end;
    }
    if (ascii_lower(name) == "charset") return value;
  }
  return "";
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  if (!plain_charset_name(charset) || names_utf8(charset)) return lossy_utf8(bytes);
  const iconv_t converter = ::iconv_open("UTF-8", std::string(charset).c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);

  std::string out;
  out.reserve(bytes.size());
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  const auto convert = [&](char** from, size_t* from_left) {
    char* to = buffer;
    size_t room = sizeof buffer;
    const size_t done = ::iconv(converter, from, from_left, &to, &room);
    out.append(buffer, static_cast<size_t>(to - buffer));
    return done != static_cast<size_t>(-1) ? 0 : errno;
  };
  while (in_left > 0) {
    const int error = convert(&in, &in_left);
    if (error == 0 || error == E2BIG) continue;
    append_utf8(out, U'\uFFFD');
    if (error == EINVAL) break;  // the text ends inside a character
    // A byte that starts no character of this set: replaced, and decoding goes on after it.
    ++in;
    --in_left;
  }
  (void)convert(nullptr, nullptr);  // the end of a text in a set with shift states
  ::iconv_close(converter);
  // iconv's UCS-4 decoder lets values past U+10FFFF through.
  return lossy_utf8(out);
}

}  // namespace larkspur
