#include "context/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "0123456789abcdef";

TEST(BridgeMessage, ReadsTheCallAndEchoesOnlyScalarIds) {
  BridgeMessage call = parse_bridge_message(
      R"({"id":"a7","cmd":"plugin:event|listen","key":"0123456789abcdef","args":{"event":"status"}})", kKey);
  ASSERT_FALSE(call.refusal) << *call.refusal;
  EXPECT_EQ(call.id, json("a7"));
  EXPECT_EQ(call.cmd, "plugin:event|listen");
  EXPECT_EQ(call.args, json({{"event", "status"}}));

  BridgeMessage bare = parse_bridge_message(R"({"cmd":"current_status","key":"0123456789abcdef","id":[1]})", kKey);
  ASSERT_FALSE(bare.refusal) << *bare.refusal;
  EXPECT_TRUE(bare.id.is_null());
  EXPECT_EQ(bare.args, json::object());

  BridgeMessage refused = parse_bridge_message(R"({"id":3.5,"cmd":"current_status","key":"x"})", kKey);
  EXPECT_EQ(refused.id, json(3.5));
  EXPECT_EQ(refused.refusal, "Command current_status not allowed by ACL");
}

TEST(BridgeMessage, AKeyThatIsNotExactlyTheKeyIsRefused) {
  const std::string keys[] = {R"("0123456789abcde")", R"("0123456789abcdef0")", R"("0123456789abcdeF")", R"("")",
                              R"(["0123456789abcdef"])", "null"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    BridgeMessage message = parse_bridge_message(R"({"id":1,"cmd":"current_status","key":)" + key + "}", kKey);
    EXPECT_EQ(message.refusal, "Command current_status not allowed by ACL");
    EXPECT_EQ(message.id, json(1));
  }
}

// The size limit is exact, and texts at the limit that a hostile page may post
// (nesting as deep as the bytes allow) are answered, not fatal.
TEST(BridgeMessage, TextsAtTheSizeLimit) {
  const std::string head = R"({"cmd":"current_status","key":"0123456789abcdef","pad":")";
  std::string at_limit = head + std::string(kMaxBridgeMessageBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxBridgeMessageBytes);
  EXPECT_FALSE(parse_bridge_message(at_limit, kKey).refusal);
  at_limit.insert(head.size(), "x");
  EXPECT_EQ(parse_bridge_message(at_limit, kKey).refusal, "Malformed message: larger than 1 MiB");

  const size_t depth = kMaxBridgeMessageBytes / 2;
  EXPECT_EQ(parse_bridge_message(std::string(depth, '[') + std::string(depth, ']'), kKey).refusal,
            "Malformed message: not a JSON object");
  const std::string nested_args = R"({"cmd":"c","key":"0123456789abcdef","args":)";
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
  const std::string key = R"("key":"0123456789abcdef")";
  const std::string too_deep = "Malformed message: nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    json id;
    std::string refusal;
  };
  const Case cases[] = {
      {"deep id", R"({"id":)" + deep + R"(,"cmd":"current_status",)" + key + "}", nullptr, too_deep},
      {"deep id, no key", R"({"id":)" + deep + R"(,"cmd":"current_status"})", nullptr,
       "Command current_status not allowed by ACL"},
      {"deep id, no command", R"({"id":)" + deep + "," + key + "}", nullptr, "Malformed message: no command name"},
      {"deep args", R"({"id":7,"cmd":"current_status","args":)" + deep + "," + key + "}", 7, too_deep},
      {"deep args, wrong key", R"({"id":7,"cmd":"current_status","args":)" + deep + R"(,"key":"x"})", 7,
       "Command current_status not allowed by ACL"},
      {"deep payload", R"({"id":"e","cmd":"plugin:event|emit","args":{"event":"status","payload":)" + deep + "}," +
       key + "}", "e", too_deep},
      {"deep payload, no key", R"({"id":"e","cmd":"plugin:event|emit","args":{"event":"status","payload":)" + deep +
       "}}", "e", "Command plugin:event|emit not allowed by ACL"},
      {"deep objects and arrays, command after them", R"({"x":)" + nested(200000) + R"(,"cmd":"current_status",)" +
       key + "}", nullptr, too_deep},
      {"deep top-level array", deep, nullptr, "Malformed message: not a JSON object"},
      {"deep and unfinished", R"({"id":1,"cmd":"c",)" + key + R"(,"args":)" + std::string(300000, '['), nullptr,
       "Malformed message: not a JSON object"},
      {"one level past the bound", R"({"id":2,"cmd":"c",)" + key + R"(,"args":)" + nested(64) + "}", 2, too_deep},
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
      R"({"id":3,"cmd":"plugin:event|emit",)" + key + R"(,"args":{"event":"e","payload":)" + payload + "}}", kKey);
  ASSERT_FALSE(at_bound.refusal) << *at_bound.refusal;
  EXPECT_EQ(at_bound.args["payload"].dump(), payload);
}

// The launcher's own answers are read under the same bound.
TEST(BridgeMessage, AnswerJsonIsReadWithinTheBound) {
  EXPECT_EQ(parse_bridge_json(R"({"phase":"ready","n":[1,2]})"), json({{"phase", "ready"}, {"n", {1, 2}}}));
  EXPECT_EQ(parse_bridge_json(nested(64)).value_or(nullptr).dump(), nested(64));
  EXPECT_FALSE(parse_bridge_json(nested(65)));
  EXPECT_FALSE(parse_bridge_json(nested(300000)));
  EXPECT_FALSE(parse_bridge_json("{\"a\":"));
}

}  // namespace
}  // namespace larkspur
