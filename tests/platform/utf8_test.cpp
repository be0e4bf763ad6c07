#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace larkspur {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, DecodesWellFormedTextAndRefusesEveryIllFormedSequence) {
  struct Case {
    const char* bytes;
    std::optional<std::u32string> text;
  };
  const Case cases[] = {
      {"", U""},
      {"a\xC3\xA1\xE2\x80\xA6\xF0\x9F\x90\xA6", U"aá…🐦"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},   // the last code point
      {"\xC0\xAF", std::nullopt},            // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},        // overlong, three bytes
      {"\xED\xA0\x80", std::nullopt},        // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},    // beyond U+10FFFF
      {"\xE2\x80", std::nullopt},            // cut short
      {"\x80", std::nullopt},                // a lone continuation byte
      {"\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, LossyTextReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain á", "plain á"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x80" "x", r + "x"},             // a cut-short start counts once
      {"\xED\xA0\x80", r + r + r},           // a surrogate's bytes each stand alone
      {"\xF0\x9F\x90", r},                   // an unfinished four-byte sequence at the end
      {"\xC3", r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, PeerTextIsCutByCharactersAndMarked) {
  struct Case {
    std::string text;
    size_t count;
    size_t leading;  // bytes of the first `count` characters
    std::string cut;
  };
  const Case cases[] = {
      {"", 3, 0, ""},
      {"abc", 3, 3, "abc"},
      {"abcd", 3, 3, "abc…"},
      {"ab", 0, 0, "…"},
      {"áé…", 2, 4, "áé…"},
      {"á🐦x", 2, 6, "á🐦…"},
      {"🐦🐦", 2, 8, "🐦🐦"},
      {"a\xFF\xFE", 2, 2, "a\xFF…"},  // a byte that starts no character counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_size(c.text, c.count), c.leading) << c.text << " " << c.count;
    EXPECT_EQ(cut_peer_text(c.text, c.count), c.cut) << c.text << " " << c.count;
  }
}

TEST(Utf8, PeerTextIsInertInTheLog) {
  struct Case {
    std::string text;
    std::string inert;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain á … 🐦 \\ \"", "plain á … 🐦 \\ \""},
      // A forged line, and a line forged over the real one with a carriage return.
      {"x\nshutdown_app: procesos propios terminados", "x\\nshutdown_app: procesos propios terminados"},
      {"x\r\n\tok", "x\\r\\n\\tok"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      // C1 controls (CSI is U+009B), written as UTF-8.
      {"\xC2\x80\xC2\x9B" "31m\xC2\x9F", "\\u{80}\\u{9b}31m\\u{9f}"},
      // The first character past them stays.
      {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
      // A raw C1 byte is no UTF-8: it cannot reach a terminal either.
      {"\x9B" "31m", r + "31m"},
      {"\xC2", r},
  };
  for (const Case& c : cases) EXPECT_EQ(inert_peer_text(c.text), c.inert) << c.text;
}

}  // namespace
}  // namespace larkspur
