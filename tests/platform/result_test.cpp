#include "platform/result.h"

#include <gtest/gtest.h>

#include <variant>

namespace larkspur {
namespace {

// Asking for the side a result does not hold is a programming error; both
// kinds of result report it the same way instead of reading what is not there.
TEST(Result, WrongSideThrowsForValuesAndForStatuses) {
  const Result<int> value = 7;
  const Result<int> failed_value = fail("no value");
  const Status done;
  const Status failed = fail("no luck");

  EXPECT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  EXPECT_THROW((void)value.error(), std::bad_variant_access);
  EXPECT_FALSE(failed_value.ok());
  EXPECT_EQ(failed_value.error(), "no value");
  EXPECT_THROW((void)failed_value.value(), std::bad_variant_access);

  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.error(), std::bad_variant_access);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.error(), "no luck");
}

}  // namespace
}  // namespace larkspur
