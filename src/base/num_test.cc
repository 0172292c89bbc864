#include "base/num.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(NumTest, ReadsNumbersAndNumericTexts) {
  struct Case {
    JsonValue in;
    double value;
    bool ok;
  } cases[] = {
      {JsonValue(2.5), 2.5, true},
      {JsonValue(int64_t{42}), 42, true},
      {JsonValue("22.030000"), 22.03, true},
      {JsonValue("  1.24 \t"), 1.24, true},
      {JsonValue("-5"), -5, true},
      {JsonValue("+7"), 7, true},
      {JsonValue("1e3"), 1000, true},
      {JsonValue(".5"), 0.5, true},
      {JsonValue(""), 0, false},
      {JsonValue("abc"), 0, false},
      {JsonValue("12abc"), 0, false},
      {JsonValue("NaN"), 0, false},
      {JsonValue("inf"), 0, false},
      {JsonValue("+-1"), 0, false},
      {JsonValue(true), 0, false},
      {JsonValue(), 0, false},
      {JsonValue(JsonArray{JsonValue(1.0)}), 0, false},
      {JsonValue(JsonObject{}), 0, false},
  };
  for (const Case& c : cases) {
    Number n = num(c.in);
    EXPECT_EQ(n.ok, c.ok) << ToJson(c.in).value_or("?");
    EXPECT_DOUBLE_EQ(n.value, c.value) << ToJson(c.in).value_or("?");
  }
}

TEST(NumTest, AbsentMemberReadsAsZero) {
  JsonObject o{{"density", JsonValue(" 1.27 ")}};
  EXPECT_DOUBLE_EQ(num(o, "density").value, 1.27);
  EXPECT_FALSE(num(o, "diameter").ok);
}

TEST(NumTest, ParsesWholeDecimalIntegers) {
  struct Case {
    const char* in;
    int64_t value;
    bool ok;
  } cases[] = {
      {"42", 42, true},         {"-1", -1, true},   {"+7", 7, true},  {"007", 7, true},
      {"", 0, false},           {"+", 0, false},    {"-", 0, false},  {"+-1", 0, false},
      {" 1", 0, false},         {"1.5", 0, false},  {"1e3", 0, false}, {"12abc", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    Integer n = ParseInteger(c.in);
    EXPECT_EQ(n.ok, c.ok) << c.in;
    EXPECT_EQ(n.value, c.value) << c.in;
  }
}

}  // namespace
}  // namespace vigla
