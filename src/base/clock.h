#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/asio.h"

namespace vigla {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One clock's way of waiting on an event loop; Timer is what callers hold.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // True when the clock reached the deadline, false when Cancel (or the
  // awaiting coroutine's cancellation) ended the wait first.
  virtual asio::awaitable<bool> WaitUntil(SteadyTime deadline) = 0;
  // Sets the timer for a wait of the caller's own on the timer returned,
  // which ends once the clock reaches the deadline, or earlier when Cancel
  // or the wait's own cancellation ends it; which of them, the caller tells
  // from the clock. For a wait that races other operations as one of them.
  virtual asio::steady_timer& Arm(SteadyTime deadline) = 0;
  virtual void Cancel() = 0;
};

// Time as the agent sees it. Components take a Clock so that tests can step
// through windows of minutes or days without sleeping: every reading and
// every wait goes through it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  virtual std::unique_ptr<ClockTimer> NewTimer(asio::any_io_executor executor) const = 0;
  // Blocks the calling thread until the clock reaches the deadline (true) or
  // `stop` is requested (false, at once).
  virtual bool SleepUntil(SteadyTime deadline, std::stop_token stop) const = 0;
};

// The process-wide real clock.
const Clock& RealClock();

// Blocks the calling thread for `duration` of the clock's time. True when the
// time has passed; false, at once, when `stop` is requested.
bool SleepFor(const Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace vigla
