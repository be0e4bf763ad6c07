#include "shell/bridge_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The engine's own allocations are its business; the reader's are checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }

namespace larkspur {
namespace {

constexpr const char* kKey = "0123456789abcdef";

// Two contexts, as the engine's may be, alive until the program ends: a
// virtual machine's end runs library code that the sanitizer cannot follow.
JSCContext* context(size_t which) {
  static JSCContext* const contexts[] = {jsc_context_new(), jsc_context_new()};
  return contexts[which];
}

// Messages built in those contexts, as the engine hands them over.
class BridgeReaderTest : public ::testing::Test {
 protected:
  ~BridgeReaderTest() override {
    for (JSCValue* value : values_) g_object_unref(value);
  }

  // The value of a JavaScript expression.
  JSCValue* js(const std::string& expression, size_t in_context = 0) {
    return values_.emplace_back(jsc_context_evaluate(context(in_context), expression.c_str(), -1));
  }

  // The answer's text and whether the reader read the message for it.
  struct Answer {
    std::string text;
    bool read = false;
  };
  Answer answer(BridgeReader& reader, JSCValue* message) {
    Answer result;
    JSCValue* value = reader.answer(message, [&result](const BridgeMessage& verdict) {
      result.read = true;
      return verdict.refusal ? verdict.id.dump() + " " + *verdict.refusal : "run " + verdict.cmd;
    });
    EXPECT_EQ(jsc_value_get_context(value), jsc_value_get_context(message)) << "an answer of another context";
    char* text = jsc_value_to_string(value);
    result.text = text;
    g_free(text);
    g_object_unref(value);
    return result;
  }

  // What a reader that remembers nothing answers.
  std::string fresh_answer(JSCValue* message) {
    BridgeReader fresh(kKey);
    return answer(fresh, message).text;
  }

 private:
  std::vector<JSCValue*> values_;
};

// One reader meets messages one after the other, as a page may post them. A
// message alike to the last one refused from its head (in length class and in
// its first 4096 units) gets that answer unread; every other message is read,
// and every answer is the one a reader without memory gives.
TEST_F(BridgeReaderTest, AMessageAlikeToTheLastRefusedFromItsHeadGetsItsAnswerUnread) {
  const std::string keyed = R"('{"key":"0123456789abcdef","id":7,"cmd":"current_status"')";
  const std::string head = R"('{"id":1,"cmd":"current_status","args":"')";
  const std::string past_head = R"("x".repeat(8000))";
  const std::string over_limit = R"("x".repeat(1048576))";
  const std::string not_allowed = "1 Command current_status not allowed by ACL";
  struct Step {
    const char* name;
    std::string expression;
    bool read;
    std::string text;
  };
  const Step steps[] = {
      {"long, no key", head + " + " + past_head + " + '\"}'", true, not_allowed},
      {"the same again", head + " + " + past_head + " + '\"}'", false, not_allowed},
      {"another text past the head", head + " + " + past_head + " + 'yz\"}'", false, not_allowed},
      {"past the head, not JSON", head + " + " + past_head + " + '}}}'", false, not_allowed},
      {"another id in the head", R"('{"id":2,"cmd":"current_status","args":"' + )" + past_head + " + '\"}'", true,
       "2 Command current_status not allowed by ACL"},
      {"the same head, over the size limit", R"('{"id":2,"cmd":"current_status","args":"' + )" + over_limit +
       " + '\"}'", true, "null Malformed message: larger than 1 MiB"},
      {"another head, over the size limit", "'[' + " + over_limit, false, "null Malformed message: larger than 1 MiB"},
      {"the first again, after one over the limit", head + " + " + past_head + " + '\"}'", true, not_allowed},
      {"those 4096 units as a message of their own", "(" + head + " + " + past_head + ").slice(0, 4096)", true,
       "null Malformed message: not a JSON object"},
      {"a longer one with that head", "(" + head + " + " + past_head + ").slice(0, 4097)", true, not_allowed},
      {"short, no key", R"('{"id":3,"cmd":"plugin:shell|open"}')", true,
       "3 Command plugin:shell|open not allowed by ACL"},
      {"the same short one", R"('{"id":3,"cmd":"plugin:shell|open"}')", false,
       "3 Command plugin:shell|open not allowed by ACL"},
      {"one unit more", R"('{"id":3,"cmd":"plugin:shell|open"} ')", true,
       "3 Command plugin:shell|open not allowed by ACL"},
      {"a lone surrogate in the head", R"('{"id":4,"cmd":"current_status","a":"\uD800' + )" + past_head + " + '\"}'",
       true, "4 Command current_status not allowed by ACL"},
      {"the same, a letter where the surrogate stood",
       R"('{"id":4,"cmd":"current_status","a":"x' + )" + past_head + " + '\"}'", true,
       "4 Command current_status not allowed by ACL"},
      {"with the key", keyed + " + '}'", true, "run current_status"},
      {"with the key again: commands run every time", keyed + " + '}'", true, "run current_status"},
      {"with the key, over 1 MiB of UTF-8 in fewer units",
       keyed + R"( + ',"args":"' + "a".repeat(4096) + "\u00e9".repeat(600000) + '"}')", true,
       "null Malformed message: larger than 1 MiB"},
      {"with the key and that head, within the limit",
       keyed + R"( + ',"args":"' + "a".repeat(4096) + "e".repeat(600000) + '"}')", true, "run current_status"},
      {"not a text", "({length: 5})", true, "null Malformed message: not a JSON text"},
      {"not a text again", "({length: 5})", true, "null Malformed message: not a JSON text"},
      {"short, no key, after them", R"('{"id":5,"cmd":"current_status"}')", true,
       "5 Command current_status not allowed by ACL"},
      {"not a text in between", "42", true, "null Malformed message: not a JSON text"},
      {"the short one again", R"('{"id":5,"cmd":"current_status"}')", false,
       "5 Command current_status not allowed by ACL"},
      {"with the key, after it", keyed + " + '}'", true, "run current_status"},
      {"the short one after the key", R"('{"id":5,"cmd":"current_status"}')", true,
       "5 Command current_status not allowed by ACL"},
  };
  BridgeReader reader(kKey);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    JSCValue* message = js(step.expression);
    const Answer got = answer(reader, message);
    EXPECT_EQ(got.read, step.read);
    EXPECT_EQ(got.text, fresh_answer(message));
    EXPECT_EQ(got.text, step.text);
  }
}

// The engine may hand over messages of a new context: what was remembered
// belongs to the old one, and the answer to the new one.
TEST_F(BridgeReaderTest, AMessageOfAnotherContextIsReadAgain) {
  const std::string keyless = R"('{"id":1,"cmd":"current_status","args":"' + "x".repeat(8000) + '"}')";
  BridgeReader reader(kKey);
  EXPECT_TRUE(answer(reader, js(keyless)).read);
  EXPECT_FALSE(answer(reader, js(keyless)).read);
  const Answer in_other = answer(reader, js(keyless, 1));
  EXPECT_TRUE(in_other.read);
  EXPECT_EQ(in_other.text, "1 Command current_status not allowed by ACL");
  EXPECT_FALSE(answer(reader, js(keyless, 1)).read);
}

}  // namespace
}  // namespace larkspur
