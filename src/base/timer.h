#pragma once

#include <chrono>
#include <memory>

#include "base/asio.h"
#include "base/clock.h"

namespace vigla {

// A wait on an agent Clock from a coroutine, made by the clock itself: an
// ordinary steady timer on the real clock; on a test's fake clock it ends
// when the test moves the clock past its deadline. On a loop run by several
// threads, give it a strand: the clock's wake-up must not overtake the start
// of the wait.
class Timer {
 public:
  Timer(asio::any_io_executor executor, const Clock& clock);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the time has passed, false when Cancel ended the wait first.
  asio::awaitable<bool> Wait(std::chrono::nanoseconds duration);
  // The same up to a point in time of the clock, for deadlines that must not
  // drift while the clock moves on between reading it and waiting.
  asio::awaitable<bool> WaitUntil(SteadyTime deadline);

  // Sets the timer for a wait on the timer returned, as one operation among
  // others that race (an asio parallel group): it ends at the deadline, or
  // when cancelled; the caller tells which from the clock.
  asio::steady_timer& Arm(SteadyTime deadline);

  // Ends the wait in progress, if any. Call on the timer's executor.
  void Cancel();

 private:
  const Clock& clock_;
  const std::unique_ptr<ClockTimer> timer_;
};

}  // namespace vigla
