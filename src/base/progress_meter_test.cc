#include "base/progress_meter.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace vigla {
namespace {

using std::chrono::seconds;

TEST(ProgressMeterTest, BusyTimeCountsFromTheStartOfThePieceOfWorkAndEndsWithIt) {
  FakeClock clock;
  ProgressMeter meter(clock);
  clock.Advance(seconds(100));
  EXPECT_EQ(meter.BusyFor(), seconds(0));  // waiting since it was made
  {
    ProgressMeter::Busy busy(meter);
    clock.Advance(seconds(30));
    EXPECT_GE(meter.BusyFor(), seconds(30) - std::chrono::nanoseconds(1));
    EXPECT_LE(meter.BusyFor(), seconds(30));
  }
  EXPECT_EQ(meter.BusyFor(), seconds(0));
  clock.Advance(seconds(600));
  // A new piece starts its own count.
  ProgressMeter::Busy busy(meter);
  clock.Advance(seconds(2));
  EXPECT_LE(meter.BusyFor(), seconds(2));
  EXPECT_GT(meter.BusyFor(), seconds(1));
}

}  // namespace
}  // namespace vigla
