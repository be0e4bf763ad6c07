/*
 * Checks parse_bounded_json against a table of texts, each with a depth bound and a value bound,
 * expecting either the parsed value or nullopt for a rejection. The rows cover depth (arrays and
 * objects count alike, and the deepest point counts rather than how many containers there are),
 * width (scalars, arrays and objects count, keys do not), malformed and trailing input, raw and
 * escaped NUL bytes, invalid UTF-8, and inputs of about 10 MiB that are unterminated or very wide.
 */
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

// Wraps inner in depth pairs of brackets, so nested(2, "1") is "[[1]]", which is two levels deep.
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJson, ReadsJsonWithinTheBoundAndNothingElse) {
  struct Case {
    std::string name;
    std::string text;
    size_t max_depth;
    std::optional<nlohmann::json> value;
    // A default of 1000 keeps the width bound out of the way of the rows that test only depth.
    size_t max_values = 1000;
  };
  // Builds an array of n empty objects, such as "[{},{}]" for 2, which counts n + 1 values. Each
  // object with its comma takes 3 bytes, so (10 << 20) / 3 objects make about 10 MiB.
  auto wide = [](size_t objects) {
    std::string text = "[";
    for (size_t i = 0; i < objects; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  // Worked counts: [{"a":[{"b":{}}]}] nests array, object, array, object, object, which is depth 5
  // and so over 4. {"a":[1,"x",null,true,{}]} holds the object, the array and five members, which
  // is 7 values: it passes with 7 and fails with 6.
  const Case cases[] = {
      {"a scalar at depth 0", "7", 0, nlohmann::json(7)},
      {"an empty array past depth 0", "[]", 0, std::nullopt},
      {"an object within the bound", R"({"a":{"b":[1,"x"]}})", 3, nlohmann::json::parse(R"({"a":{"b":[1,"x"]}})")},
      {"an object one level too deep", R"({"a":{"b":[1,"x"]}})", 2, std::nullopt},
      {"arrays at the bound", nested(64), 64, nlohmann::json::parse(nested(64))},
      {"arrays past the bound", nested(65), 64, std::nullopt},
      {"depth is the deepest point, not the count", "[[1],[2],[[3]]]", 3, nlohmann::json::parse("[[1],[2],[[3]]]")},
      {"objects and arrays count alike", R"([{"a":[{"b":{}}]}])", 4, std::nullopt},
      {"an unterminated run of [", std::string(10u << 20, '['), 64, std::nullopt},
      {"an unterminated run within the bound", std::string(3, '['), 64, std::nullopt},
      {"not JSON", "not json", 64, std::nullopt},
      {"text after the value", R"({"a":1} x)", 64, std::nullopt},
      {"two values", R"({"a":1}{"a":2})", 64, std::nullopt},
      {"white space around", " \t\r\n{\"a\":1}\n", 64, nlohmann::json::parse(R"({"a":1})")},
      {"empty", "", 64, std::nullopt},
      {"invalid UTF-8 in a string", "\"\xff\"", 64, std::nullopt},
      {"a NUL after the value", std::string("{\"a\":1}\0", 8), 64, std::nullopt},
      {"a NUL inside a string", std::string("[\"a\0b\"]", 7), 64, std::nullopt},
      {"an escaped NUL", R"(["a\u0000b"])", 64, nlohmann::json::array({std::string("a\0b", 3)})},
      // Width: every scalar, array and object counts one value; keys do not.
      {"values at the bound", R"({"a":[1,"x",null,true,{}]})", 64,
       nlohmann::json::parse(R"({"a":[1,"x",null,true,{}]})"), 7},
      {"one value past the bound", R"({"a":[1,"x",null,true,{}]})", 64, std::nullopt, 6},
      {"keys are not values", R"({"a":1,"b":2,"c":3})", 64, nlohmann::json::parse(R"({"a":1,"b":2,"c":3})"), 4},
      {"a wide run of {} (10 MiB)", wide((10u << 20) / 3), 64, std::nullopt, 100000},
      {"a wide run within the bound", wide(99999), 64, nlohmann::json::parse(wide(99999)), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals means a rejected text has to give nullopt, and an accepted one has to
    // give exactly the expected json.
    EXPECT_EQ(parse_bounded_json(c.text, c.max_depth, c.max_values), c.value);
  }
}

}  // namespace
}  // namespace larkspur
