#include "base/clock.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "base/testing/fake_clock.h"

namespace vigla {
namespace {

using namespace std::chrono;

// Waits (in real time, generously) until the sleeper has set its alarm.
void AwaitAlarms(const FakeClock& clock, size_t count) {
  for (int i = 0; i < 30000 && clock.PendingAlarms() != count; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(clock.PendingAlarms(), count);
}

TEST(SleepFor, FakeClockWakesTheThreadOnlyAtTheDeadline) {
  FakeClock clock;
  std::atomic<int> result = -1;
  std::jthread sleeper([&](std::stop_token stop) { result = SleepFor(clock, seconds(5), stop); });
  AwaitAlarms(clock, 1);
  clock.Advance(seconds(4));
  EXPECT_EQ(clock.PendingAlarms(), 1u);
  EXPECT_EQ(result, -1);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.PendingAlarms(), 0u);
}

TEST(SleepFor, AStopEndsTheWaitAtOnceOnEitherClock) {
  FakeClock fake;
  for (const Clock* clock : {static_cast<const Clock*>(&fake), &RealClock()}) {
    std::atomic<int> result = -1;
    std::jthread sleeper([&](std::stop_token stop) { result = SleepFor(*clock, hours(1), stop); });
    if (clock == &fake) AwaitAlarms(fake, 1);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake.PendingAlarms(), 0u);
  }
}

TEST(SleepFor, AZeroWaitOnTheFakeClockReturnsAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(SleepFor(clock, seconds(0), std::stop_token()));
  EXPECT_TRUE(SleepFor(RealClock(), milliseconds(1), std::stop_token()));
}

}  // namespace
}  // namespace vigla
