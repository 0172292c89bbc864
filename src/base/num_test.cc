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


TEST(RoundDecimalsTest, RoundsHalfUp) {
  struct Case {
    double x;
    int decimals;
    double want;
  };
  const Case cases[] = {
      {12.344, 2, 12.34}, {12.345, 2, 12.35}, {2.9825, 2, 2.98}, {12.344, 1, 12.3},
      {0.25, 1, 0.3},     {0.04, 1, 0},       {10, 2, 10},       {0, 1, 0},
      {1234567.891, 1, 1234567.9},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(RoundDecimals(c.x, c.decimals), c.want) << c.x;
}

}  // namespace
}  // namespace vigla
