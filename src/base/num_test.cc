#include "base/num.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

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
    Number n = Num(c.in);
    EXPECT_EQ(n.ok, c.ok) << ToJson(c.in).value_or("?");
    EXPECT_DOUBLE_EQ(n.value, c.value) << ToJson(c.in).value_or("?");
  }
}

TEST(NumTest, AbsentMemberReadsAsZero) {
  JsonObject o{{"density", JsonValue(" 1.27 ")}};
  EXPECT_DOUBLE_EQ(Num(o, "density").value, 1.27);
  EXPECT_FALSE(Num(o, "diameter").ok);
}

TEST(RoundDecimalsTest, RoundsHalfUp) {
  struct Case {
    double x;
    int decimals;
    double want;
  };
  const Case cases[] = {
      {12.344, 2, 12.34}, {12.345, 2, 12.35}, {2.9825, 2, 2.98}, {12.344, 1, 12.3},           {0.25, 1, 0.3},
      {0.04, 1, 0},       {10, 2, 10},        {0, 1, 0},         {1234567.891, 1, 1234567.9},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(RoundDecimals(c.x, c.decimals), c.want) << c.x;
}

TEST(IntegerPartTest, DropsTheFractionAndHoldsTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int64_t want;
  };
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {1e300, std::numeric_limits<int64_t>::max()},
      {inf, std::numeric_limits<int64_t>::max()},
      {-inf, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
  };
  for (const Case& c : cases) EXPECT_EQ(IntegerPart(c.x), c.want) << c.x;
}

TEST(NumTest, PlainDecimalsParseExactlyAsTheStandardLibrary) {
  // Plain decimals take a faster road than other number texts; both must
  // give the correctly rounded value.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.1",
                                    ".04321",
                                    "-0.8",
                                    "1.",
                                    "007",
                                    "999999999999999",
                                    "9007199254740993",
                                    "0.0000000000000000000001",
                                    "123456789.123456789",
                                    "1e-3",
                                    "-.5"};
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string digits = std::to_string(x % 10000000000000000ull);
    size_t dot = (x >> 40) % (digits.size() + 1);
    std::string text = ((x >> 60) & 1 ? "-" : "") + digits.substr(0, dot) + "." + digits.substr(dot);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    Number n = ParseDecimal(text);
    ASSERT_TRUE(n.ok) << text;
    EXPECT_EQ(n.value, std::strtod(text.c_str(), nullptr)) << text;
    EXPECT_EQ(std::signbit(n.value), text[0] == '-') << text;
  }
}

TEST(NumTest, ParsesWholeDecimalIntegers) {
  struct Case {
    const char* in;
    int64_t value;
    bool ok;
  } cases[] = {
      {"42", 42, true},
      {"-1", -1, true},
      {"+7", 7, true},
      {"007", 7, true},
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"+-1", 0, false},
      {" 1", 0, false},
      {"1.5", 0, false},
      {"1e3", 0, false},
      {"12abc", 0, false},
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
