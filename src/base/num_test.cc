#include "base/num.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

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
