#include "context/bridge_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace larkspur {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "0123456789abcdef";

TEST(BridgeMessage, ReadsTheCallAndEchoesOnlyScalarIds) {
  BridgeMessage call = parse_bridge_message(
      R"({"key":"0123456789abcdef","id":"a7","cmd":"plugin:event|listen","args":{"event":"status"}})", kKey);
  ASSERT_FALSE(call.refusal) << *call.refusal;
  EXPECT_EQ(call.id, json("a7"));
  EXPECT_EQ(call.cmd, "plugin:event|listen");
  EXPECT_EQ(call.args, json({{"event", "status"}}));

  BridgeMessage bare = parse_bridge_message(R"({"key":"0123456789abcdef","cmd":"current_status","id":[1]})", kKey);
  ASSERT_FALSE(bare.refusal) << *bare.refusal;
  EXPECT_TRUE(bare.id.is_null());
  EXPECT_EQ(bare.args, json::object());

  BridgeMessage refused = parse_bridge_message(R"({"key":"x","id":3.5,"cmd":"current_status"})", kKey);
  EXPECT_EQ(refused.id, json(3.5));
  EXPECT_EQ(refused.refusal, "Command current_status not allowed by ACL");
}

// The bridge writes the key first, exactly so; anything else is not its message.
TEST(BridgeMessage, AKeyThatIsNotExactlyTheKeyInFrontIsRefused) {
  const std::string call = R"("id":1,"cmd":"current_status")";
  const std::string key = R"("key":"0123456789abcdef")";
  const std::string texts[] = {
      R"({"key":"0123456789abcde",)" + call + "}",
      R"({"key":"0123456789abcdef0",)" + call + "}",
      R"({"key":"0123456789abcdeF",)" + call + "}",
      R"({"key":"",)" + call + "}",
      R"({"key":["0123456789abcdef"],)" + call + "}",
      R"({"key":null,)" + call + "}",
      "{" + call + "," + key + "}",
      R"({"id":1,)" + key + R"(,"cmd":"current_status"})",
      " {" + key + "," + call + "}",
      R"({ "key":"0123456789abcdef",)" + call + "}",
      R"({"key": "0123456789abcdef",)" + call + "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    BridgeMessage message = parse_bridge_message(text, kKey);
    EXPECT_EQ(message.refusal, "Command current_status not allowed by ACL");
    EXPECT_EQ(message.id, json(1));
  }
  EXPECT_FALSE(parse_bridge_message("{" + key + "," + call + "}", kKey).refusal);
}

// The size limit is exact, and texts at the limit that a hostile page may post
// (nesting as deep as the bytes allow) are answered, not fatal.
TEST(BridgeMessage, TextsAtTheSizeLimit) {
  const std::string head = R"({"key":"0123456789abcdef","cmd":"current_status","pad":")";
  std::string at_limit = head + std::string(kMaxBridgeMessageBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxBridgeMessageBytes);
  EXPECT_FALSE(parse_bridge_message(at_limit, kKey).refusal);
  at_limit.insert(head.size(), "x");
  EXPECT_EQ(parse_bridge_message(at_limit, kKey).refusal, "Malformed message: larger than 1 MiB");

  const size_t depth = kMaxBridgeMessageBytes / 2;
  EXPECT_EQ(parse_bridge_message(std::string(depth, '[') + std::string(depth, ']'), kKey).refusal,
            "Malformed message: not a JSON object");
  const std::string nested_args = R"({"key":"0123456789abcdef","cmd":"c","args":)";
  const size_t args_depth = (kMaxBridgeMessageBytes - nested_args.size() - 1) / 2;
  BridgeMessage deep = parse_bridge_message(
      nested_args + std::string(args_depth, '[') + std::string(args_depth, ']') + "}", kKey);
  EXPECT_EQ(deep.refusal, "Malformed message: nested deeper than 64 levels");
  EXPECT_TRUE(deep.args.is_null());
}

std::string nested(size_t depth, std::string_view inner = "0") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"a":)";
  text += inner;
  for (size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

// However deep a message nests, it is judged without recursion: a message that
// a check refuses today gets that refusal, and one that passes them but nests
// deeper than the bound is refused before any of it is built.
TEST(BridgeMessage, DeepNestingAnywhereIsRefusedUnbuilt) {
  // As deep as the message whose copy overflowed the stack.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string keyed = R"({"key":"0123456789abcdef",)";
  const std::string too_deep = "Malformed message: nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    json id;
    std::string refusal;
  };
  const Case cases[] = {
      {"deep id", keyed + R"("id":)" + deep + R"(,"cmd":"current_status"})", nullptr, too_deep},
      {"deep id, no key", R"({"id":)" + deep + R"(,"cmd":"current_status"})", nullptr,
       "Malformed message: no command name"},
      {"deep id, no command", keyed + R"("id":)" + deep + "}", nullptr, "Malformed message: no command name"},
      {"deep args", keyed + R"("id":7,"cmd":"current_status","args":)" + deep + "}", 7, too_deep},
      {"deep args, wrong key", R"({"key":"x","id":7,"cmd":"current_status","args":)" + deep + "}", 7,
       "Command current_status not allowed by ACL"},
      {"deep payload", keyed + R"("id":"e","cmd":"plugin:event|emit","args":{"event":"status","payload":)" + deep +
       "}}", "e", too_deep},
      {"deep payload, no key", R"({"id":"e","cmd":"plugin:event|emit","args":{"event":"status","payload":)" + deep +
       "}}", "e", "Command plugin:event|emit not allowed by ACL"},
      {"deep objects and arrays, command after them", keyed + R"("x":)" + nested(200000) +
       R"(,"cmd":"current_status"})", nullptr, too_deep},
      {"deep top-level array", deep, nullptr, "Malformed message: not a JSON object"},
      {"deep and unfinished", keyed + R"("id":1,"cmd":"c","args":)" + std::string(300000, '['), nullptr,
       "Malformed message: not a JSON object"},
      {"one level past the bound", keyed + R"("id":2,"cmd":"c","args":)" + nested(64) + "}", 2, too_deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeMessage message = parse_bridge_message(c.text, kKey);
    EXPECT_EQ(message.refusal, c.refusal);
    EXPECT_EQ(message.id, c.id);
    EXPECT_TRUE(message.args.is_null());
  }

  // At the bound the message is read whole.
  const std::string payload = nested(62, R"("x")");
  const BridgeMessage at_bound = parse_bridge_message(
      keyed + R"("id":3,"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + payload + "}}", kKey);
  ASSERT_FALSE(at_bound.refusal) << *at_bound.refusal;
  EXPECT_EQ(at_bound.args["payload"].dump(), payload);
}

// A message of the engine's, as read_bridge_message sees it: UTF-8 text
// measured and cut in UTF-16 code units, and the most it was asked to copy.
// The byte 0xFF stands for a lone surrogate: one unit, where the engine's
// UTF-8 copy stops.
struct EngineText {
  std::string utf8;
  size_t most_copied = 0;

  static constexpr unsigned char kLoneSurrogate = 0xFF;
  static size_t units_of(unsigned char lead) {
    return lead == kLoneSurrogate ? 1 : lead >= 0xF0 ? 2 : (lead & 0xC0) == 0x80 ? 0 : 1;
  }
  size_t units() const {
    size_t n = 0;
    for (unsigned char c : utf8) n += units_of(c);
    return n;
  }
  std::string prefix(size_t wanted) {
    most_copied = std::max(most_copied, wanted);
    size_t end = 0;
    for (size_t n = 0; end < utf8.size(); ++end) {
      const auto byte = static_cast<unsigned char>(utf8[end]);
      const size_t step = units_of(byte);
      if ((step > 0 && n + step > wanted) || byte == kLoneSurrogate) break;
      n += step;
    }
    return utf8.substr(0, end);
  }
  BridgeMessage read(std::string_view key) {
    return read_bridge_message(units(), [this](size_t n) { return prefix(n); }, key);
  }
};

// The bridge's messages begin with the key; any other message is refused from
// its first bytes, which name its command when they hold it. Raw NULs are part
// of the message, and so are lone surrogates, at which the engine's copy stops:
// they make it malformed, wherever they stand.
TEST(BridgeMessage, WithoutTheKeyInFrontOnlyTheHeadCountsAndNulsAreKept) {
  const std::string keyed = R"({"key":"0123456789abcdef",)";
  const std::string pad = R"("pad":")" + std::string(kMaxBridgeMessageBytes / 2, 'x') + R"(",)";
  const std::string past_head = R"("pad":")" + std::string(kKeylessHeadBytes, 'x') + R"(",)";
  const std::string nul(1, '\0');
  const std::string lone(1, static_cast<char>(EngineText::kLoneSurrogate));
  const std::string not_allowed = "Command current_status not allowed by ACL";
  const std::string not_object = "Malformed message: not a JSON object";
  struct Case {
    const char* name;
    std::string text;
    json id;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"the key, then a long message", keyed + R"("id":1,"cmd":"current_status",)" + pad + R"("args":{}})", 1,
       std::nullopt},
      {"long, command in the head", R"({"id":2,"cmd":"current_status",)" + pad + "\"z\":0}", 2, not_allowed},
      {"long, command in the head, wrong key first", R"({"key":"x","id":2,"cmd":"current_status",)" + pad + "\"z\":0}",
       2, not_allowed},
      {"long, command in the head, not JSON after it", R"({"id":3,"cmd":"current_status",)" + pad + "}}}", 3,
       not_allowed},
      {"long, command past the head", R"({"id":4,)" + past_head + R"("cmd":"current_status"})", 4,
       "Malformed message: no command name"},
      {"long, the key past the head", R"({"id":5,"cmd":"current_status",)" + past_head +
       R"("key":"0123456789abcdef"})", 5, not_allowed},
      {"long, not an object", "[" + std::string(kMaxBridgeMessageBytes / 2, '1') + "]", nullptr, not_object},
      {"short, command before bad JSON", R"({"id":6,"cmd":"current_status",)", nullptr, not_object},
      {"keyed, NUL after the message", keyed + R"("id":7,"cmd":"current_status"})" + nul + "junk", nullptr,
       not_object},
      {"keyed, NUL at the end", keyed + R"("id":7,"cmd":"current_status"})" + nul, nullptr, not_object},
      {"keyed, NUL in a text", keyed + R"("id":7,"cmd":"current)" + nul + R"(_status"})", nullptr, not_object},
      {"keyless, NUL after the message", R"({"id":8,"cmd":"current_status"})" + nul, nullptr, not_object},
      {"keyed, NUL after a valid head of 8 MiB", keyed + R"("id":9,"cmd":"current_status"})" + nul +
       std::string(8 << 20, 'x'), nullptr, "Malformed message: larger than 1 MiB"},
      {"keyed, lone surrogate in a text", keyed + R"("id":10,"cmd":"current_status","args":"a)" + lone + R"(b"})",
       nullptr, not_object},
      {"keyed and long, lone surrogate after the message", keyed + R"("id":10,"cmd":"current_status",)" + pad +
       R"("z":0})" + lone, nullptr, not_object},
      {"keyless, lone surrogate after the message", R"({"id":11,"cmd":"current_status"})" + lone, nullptr,
       not_object},
      {"keyless and long, lone surrogate past the head", R"({"id":12,"cmd":"current_status",)" + pad + lone + "}",
       12, not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeMessage whole = parse_bridge_message(c.text, kKey);
    EXPECT_EQ(whole.refusal, c.refusal);
    EXPECT_EQ(whole.id, c.id);
    if (!c.refusal) {
      EXPECT_EQ(whole.cmd, "current_status");
    }

    // Read from the engine, the verdict is the same, and a message without
    // the key in front is never copied past its head.
    EngineText engine{c.text};
    const BridgeMessage read = engine.read(kKey);
    EXPECT_EQ(read.refusal, whole.refusal);
    EXPECT_EQ(read.id, whole.id);
    EXPECT_EQ(read.cmd, whole.cmd);
    EXPECT_EQ(read.args, whole.args);
    const size_t most = c.text.starts_with(keyed) && c.text.size() <= kMaxBridgeMessageBytes ? c.text.size()
                                                                                                 : kKeylessHeadBytes;
    EXPECT_LE(engine.most_copied, most);
  }
}

// The engine counts UTF-16 units; the limit is on UTF-8 bytes, which only a
// copy shows, and only a message with the key is copied whole.
TEST(BridgeMessage, TheEngineLengthBoundsTheSize) {
  const std::string keyed = R"({"key":"0123456789abcdef","cmd":"current_status","args":")";
  std::string wide;
  for (size_t i = 0; i < kMaxBridgeMessageBytes / 2; ++i) wide += "\u00e9";  // 2 bytes, 1 unit
  EngineText fits{keyed + std::string(kMaxBridgeMessageBytes / 2, 'x') + "\"}"};
  EXPECT_FALSE(fits.read(kKey).refusal);
  EXPECT_EQ(fits.most_copied, fits.utf8.size());

  EngineText over_in_bytes{keyed + wide + "\"}"};
  ASSERT_LT(over_in_bytes.units(), kMaxBridgeMessageBytes);
  EXPECT_EQ(over_in_bytes.read(kKey).refusal, "Malformed message: larger than 1 MiB");

  EngineText over_in_units{keyed + std::string(kMaxBridgeMessageBytes, 'x') + "\"}"};
  EXPECT_EQ(over_in_units.read(kKey).refusal, "Malformed message: larger than 1 MiB");
  EXPECT_EQ(over_in_units.most_copied, 0u) << "judged from the length alone";

  // A message without the key is judged by its length in units, and its head.
  EngineText keyless{R"({"id":1,"cmd":"current_status","args":")" + wide + "\"}"};
  EXPECT_EQ(keyless.read(kKey).refusal, "Command current_status not allowed by ACL");
  EXPECT_EQ(keyless.most_copied, kKeylessHeadBytes);
}

// The launcher's own answers are read under the same bound.
TEST(BridgeMessage, AnswerJsonIsReadWithinTheBound) {
  EXPECT_EQ(parse_bridge_json(R"({"phase":"ready","n":[1,2]})"), json({{"phase", "ready"}, {"n", {1, 2}}}));
  EXPECT_EQ(parse_bridge_json(nested(64)).value_or(nullptr).dump(), nested(64));
  EXPECT_FALSE(parse_bridge_json(nested(65)));
  EXPECT_FALSE(parse_bridge_json(nested(300000)));
  EXPECT_FALSE(parse_bridge_json("{\"a\":"));
  EXPECT_FALSE(parse_bridge_json(std::string(R"({"a":1})") + '\0'));
}

}  // namespace
}  // namespace larkspur
