#include "base/timer.h"

#include <gtest/gtest.h>
#include <optional>

#include "base/testing/fake_clock.h"

namespace vigla {
namespace {

using std::chrono::seconds;

// Runs the loop in the test's own thread, so every step is deterministic.
class TimerTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  FakeClock clock_;
};

TEST_F(TimerTest, FakeWaitEndsWhenTheClockReachesItsDeadline) {
  Timer timer(io_.get_executor(), clock_);
  std::optional<bool> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await timer.Wait(seconds(10)); }, asio::detached);
  io_.poll();
  EXPECT_EQ(clock_.PendingAlarms(), 1u);
  clock_.Advance(seconds(9));
  io_.poll();
  EXPECT_FALSE(result.has_value());
  clock_.Advance(seconds(1));
  io_.poll();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
}

TEST_F(TimerTest, WaitUntilKeepsItsDeadlineWhileTheClockMoves) {
  Timer timer(io_.get_executor(), clock_);
  const SteadyTime deadline = clock_.Now() + seconds(30);
  clock_.Advance(seconds(29));  // time passes before the wait begins
  std::optional<bool> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await timer.WaitUntil(deadline); }, asio::detached);
  io_.poll();
  EXPECT_FALSE(result.has_value());
  clock_.Advance(seconds(1));
  io_.poll();
  EXPECT_EQ(result, true);
}

TEST_F(TimerTest, CancelEndsTheWaitAndALateAlarmDoesNotEndTheNextOne) {
  Timer timer(io_.get_executor(), clock_);
  std::vector<bool> results;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await timer.Wait(seconds(10)));
        results.push_back(co_await timer.Wait(seconds(10)));
      },
      asio::detached);
  io_.poll();
  clock_.Advance(seconds(10));  // the alarm's wake-up is queued, not yet run
  timer.Cancel();               // and the stop comes before it is handled
  io_.poll();
  ASSERT_EQ(results, std::vector<bool>{false});
  clock_.Advance(seconds(9));
  io_.poll();
  EXPECT_EQ(results.size(), 1u);
  clock_.Advance(seconds(1));
  io_.poll();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

TEST_F(TimerTest, DestroyedTimerLeavesNoAlarmBehind) {
  {
    auto timer = std::make_unique<Timer>(io_.get_executor(), clock_);
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await timer->Wait(seconds(5)); }, asio::detached);
    io_.poll();
    EXPECT_EQ(clock_.PendingAlarms(), 1u);
    timer->Cancel();
    io_.poll();
  }
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  clock_.Advance(seconds(60));
  io_.poll();
}

TEST_F(TimerTest, RealClockWaitsOnTheSystemTimer) {
  Timer timer(io_.get_executor(), RealClock());
  std::optional<bool> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await timer.Wait(std::chrono::milliseconds(1)); },
      asio::detached);
  io_.run();
  EXPECT_EQ(result, true);
}

}  // namespace
}  // namespace vigla
