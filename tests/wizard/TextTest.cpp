/*
 * Checks how the platform text helpers read a leading integer, split a text at a separator and
 * fill %@ placeholders, above all that odd input yields a defined result instead of an error.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/Text.h"

namespace {

// Leading white space and one sign are accepted and reading stops at the first other character, so
// "1.9" gives 1. Without digits the result is 0; beyond 32 bits it clamps to the nearest limit.
TEST(IntValue, ReadsTheLeadingNumber) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"1234", 1234},    {"  42", 42},      {"\t\n 7x", 7},     {"+5", 5},
      {"-5", -5},        {"3a", 3},         {"12x", 12},        {"", 0},
      {"abc", 0},        {"-", 0},          {"+-5", 0},         {" - 5", 0},
      {"007", 7},        {"1.9", 1},        {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},            {"99999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},           {"-2147483649", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IntValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(ComponentsSeparatedByString, KeepsEmptyComponents) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::ComponentsSeparatedByString("1.2.345", "."), (V{"1", "2", "345"}));
  // An empty text still gives one component, so the result is not empty here.
  EXPECT_EQ(platform::ComponentsSeparatedByString("", "."), (V{""}));
  EXPECT_EQ(platform::ComponentsSeparatedByString("1.2.", "."), (V{"1", "2", ""}));
  EXPECT_EQ(platform::ComponentsSeparatedByString(".", "."), (V{"", ""}));
  EXPECT_EQ(platform::ComponentsSeparatedByString("12", "."), (V{"12"}));
  EXPECT_EQ(platform::ComponentsSeparatedByString("a::b", "::"), (V{"a", "b"}));
}

TEST(FormatWithObjects, FillsEachPlaceholderOnceInOrder) {
  EXPECT_EQ(platform::FormatWithObjects("PID=%@@VID=%@", {"1234", "5"}), "PID=1234@VID=5");
  // An argument's own %@ is text, not a placeholder.
  EXPECT_EQ(platform::FormatWithObjects("%@ and %@", {"a%@", "b"}), "a%@ and b");
  // A placeholder without an argument becomes "(null)".
  EXPECT_EQ(platform::FormatWithObjects("%@ / %@", {"only"}), "only / (null)");
  EXPECT_EQ(platform::FormatWithObjects("100% sure %", {}), "100% sure %");
}

}  // namespace
