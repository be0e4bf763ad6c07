/*
 * Checks content_type_charset, which pulls the charset parameter out of a Content-Type value, and
 * decode_text, which turns bytes in a named charset into UTF-8. The parameter rows cover letter
 * case, quoting with backslash escapes, spaces around separators, a "charset=" hidden inside
 * another quoted parameter, duplicate and empty parameters, and values with no media type. The
 * decoding rows cover several charsets and spellings, a fallback to UTF-8 for unknown names, and a
 * U+FFFD in place of each byte sequence that can't be decoded.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace larkspur {
namespace {

TEST(ContentTypeCharset, FindsTheParameterInEveryWrittenForm) {
  // Each row pairs a header value with the charset expected from it, where "" means none. A bare
  // "charset=latin1" has no media type before a ';', so it yields "". For duplicates the first one
  // wins.
  const std::pair<std::string, std::string> rows[] = {
      {"text/html; charset=iso-8859-1", "iso-8859-1"},
      {"text/html;charset=UTF-8", "UTF-8"},
      {"TEXT/HTML; CHARSET=Latin1", "Latin1"},
      {"text/html; charset=\"ISO-8859-1\"", "ISO-8859-1"},
      {"text/html ;  charset = latin1  ; q=1", "latin1"},
      {"text/html; q=\"a;charset=x\"; charset=windows-1252", "windows-1252"},
      {"text/html; charset=\"la\\\"t\"", "la\"t"},
      {"text/html; charset=\"unclosed", "unclosed"},
      {"text/html; charset=first; charset=second", "first"},
      {"text/html; xcharset=latin1", ""},
      {"text/html; charset", ""},
      {"text/html; ; charset=latin1", "latin1"},
      {"text/html", ""},
      {"charset=latin1", ""},
      {"", ""},
  };
  for (const auto& [type, charset] : rows) EXPECT_EQ(content_type_charset(type), charset) << type;
}

TEST(DecodeText, DeclaredSetOrUtf8WithReplacementsAndNeverFails) {
  // Each row gives input bytes, a charset name ("" for none) and the UTF-8 text expected back. In
  // the cut UTF-16 row, "a\0" decodes to 'a' and the lone trailing 'b' becomes one U+FFFD.
  const struct Row {
    const char* name;
    std::string bytes;
    std::string charset;
    std::string text;
  } rows[] = {
      {"no charset: UTF-8", "caf\xc3\xa9", "", "café"},
      {"no charset: a stray byte", "a\xff" "b", "", "a\uFFFDb"},
      {"latin-1", "caf\xe9", "iso-8859-1", "café"},
      {"latin-1 in another spelling and case", "\xe9t\xe9", "LATIN1", "été"},
      {"windows-1252", "\x80 5", "windows-1252", "€ 5"},
      {"UTF-16 little-endian", std::string("<\0h\0\xe9\0", 6), "utf-16le", "<hé"},
      {"UTF-16 cut inside a character", std::string("a\0b", 3), "UTF-16LE", "a\uFFFD"},
      {"UTF-8 by any spelling keeps one replacement per bad sequence", "\xe2\x82x", "utf_8", "\uFFFDx"},
      {"a byte the set does not define", "a\x81" "b", "windows-1252", "a\uFFFDb"},
      {"unknown charset: UTF-8", "caf\xc3\xa9 \xe9", "x-no-such-set", "café \uFFFD"},
      {"iconv's options in a name are no charset", "caf\xe9", "latin1//TRANSLIT", "caf\uFFFD"},
      {"a value past U+10FFFF from UCS-4", std::string("\0\0\0A\0\x11\0\0", 8), "UCS-4BE",
       "A\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"empty", "", "latin1", ""},
  };
  // decode_text returns text even on bad input, so a failure shows up only as U+FFFD in the
  // output.
  for (const Row& row : rows) {
    const std::string text = decode_text(row.bytes, row.charset);
    EXPECT_EQ(text, row.text) << row.name;
    // Every result, replacements included, has to be valid UTF-8.
    EXPECT_TRUE(decode_utf8(text)) << row.name;
  }
}

}  // namespace
}  // namespace larkspur
