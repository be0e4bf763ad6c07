/*
 * Checks lists_model against tag-list replies. It is true only when the whole reply is valid JSON
 * and the top-level object's last "models" member is an array. That array must hold an object
 * whose last "name" member is text naming the model, either exactly or followed by a tag after
 * "-". Names placed elsewhere, names of other types, and names that merely contain the model do
 * not count.
 */
#include "runtime/model_list.h"

#include <gtest/gtest.h>

#include "runtime/pull_line.h"

namespace larkspur {
namespace {

TEST(ModelList, NamesOnlyAnElementsNameAsTheLastValueSaysIt) {
  // The "another name" case shows the match is case-sensitive and whole: m2, n-m and M all fail
  // for m.
  struct Case {
    const char* name;
    std::string tags;
    bool listed;
  } cases[] = {
      {"the name", R"({"models":[{"name":"m"}]})", true},
      {"the name and a tag after -", R"({"models":[{"name":"m-q4"}]})", true},
      {"another name", R"({"models":[{"name":"m2"},{"name":"n-m"},{"name":"M"}]})", false},
      {"among other members and elements", R"({"x":[{"name":"m"}],"models":[7,[{"name":"m"}],{"size":1,"name":"m","d":{}}]})", true},
      {"a name that is no text", R"({"models":[{"name":["m"]},{"name":{"name":"m"}}]})", false},
      {"a name deeper in an element", R"({"models":[{"details":{"name":"m"}}]})", false},
      {"models inside an element", R"({"models":[{"models":[{"name":"m"}]}]})", false},
      {"models that is no array", R"({"models":{"name":"m"}})", false},
      {"models not at the top", R"([{"models":[{"name":"m"}]}])", false},
      // A member given twice counts by its last value.
      {"a name given twice, last not m", R"({"models":[{"name":"m","name":"x"}]})", false},
      {"a name given twice, last m", R"({"models":[{"name":7,"name":"m"}]})", true},
      {"models given twice, last empty", R"({"models":[{"name":"m"}],"models":[]})", false},
      {"models given twice, last names m", R"({"models":[],"models":[{"name":"m"}]})", true},
      {"models given twice, last no array", R"({"models":[{"name":"m"}],"models":null})", false},
      // The whole text must be JSON.
      {"cut short after the name", R"({"models":[{"name":"m"})", false},
      {"text after the object", R"({"models":[{"name":"m"}]} x)", false},
      {"a raw NUL after it", std::string(R"({"models":[{"name":"m"}]})") + '\0', false},
      {"not UTF-8", "{\"models\":[{\"name\":\"m\"},{\"name\":\"\xff\"}]}", false},
      {"nested past the runtime's depth",
       R"({"models":[{"name":"m"}],"x":)" + std::string(kMaxRuntimeJsonDepth, '[') +
           std::string(kMaxRuntimeJsonDepth, ']') + "}",
       false},
  };
  // The depth case nests kMaxRuntimeJsonDepth arrays inside the top object, one level past the
  // bound, so an otherwise matching reply is refused.
  for (const Case& c : cases) EXPECT_EQ(lists_model(c.tags, "m"), c.listed) << c.name;
}

}  // namespace
}  // namespace larkspur
