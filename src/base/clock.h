#pragma once

#include <chrono>

#include "base/mutex.h"

namespace vigla {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Time as the agent sees it. Components take a Clock so that tests can step
// through windows of minutes or days without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The process-wide real clock.
const Clock& RealClock();

// A clock that only moves when told to. Both readings advance together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 20000)));

  SteadyTime Now() const override EXCLUDES(mu_);
  WallTime WallNow() const override EXCLUDES(mu_);
  void Advance(std::chrono::nanoseconds by) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::chrono::nanoseconds elapsed_ GUARDED_BY(mu_){0};
  const WallTime wall_start_;
};

}  // namespace vigla
