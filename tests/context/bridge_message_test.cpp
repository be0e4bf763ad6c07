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
  EXPECT_FALSE(deep.refusal);
  EXPECT_TRUE(deep.args.is_array());
}

}  // namespace
}  // namespace larkspur
