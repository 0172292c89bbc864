#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>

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
  // Real time passes by itself and timers can use the system's timer queue;
  // simulated time passes only when a test moves it, and timers must be told.
  virtual bool Simulated() const { return false; }
};

// The process-wide real clock.
const Clock& RealClock();

// A clock that only moves when told to. Both readings advance together.
// Timers on it register alarms, which Advance fires once their time is
// reached, in the order of their deadlines.
class FakeClock : public Clock {
 public:
  using AlarmId = uint64_t;

  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 20000)));

  SteadyTime Now() const override EXCLUDES(mu_);
  WallTime WallNow() const override EXCLUDES(mu_);
  bool Simulated() const override { return true; }

  // Moves time forward, firing every alarm that falls due (outside the lock).
  void Advance(std::chrono::nanoseconds by) EXCLUDES(mu_);

  // Registering an alarm does not change the time, so a const clock allows it.
  AlarmId AddAlarm(SteadyTime deadline, std::function<void()> fire) const EXCLUDES(mu_);
  void RemoveAlarm(AlarmId id) const EXCLUDES(mu_);
  // Alarms still waiting: lets a test see that code has reached its wait.
  size_t PendingAlarms() const EXCLUDES(mu_);
  std::optional<SteadyTime> NextAlarm() const EXCLUDES(mu_);

 private:
  struct Alarm {
    SteadyTime deadline;
    std::function<void()> fire;
  };

  mutable Mutex mu_;
  std::chrono::nanoseconds elapsed_ GUARDED_BY(mu_){0};
  mutable AlarmId next_id_ GUARDED_BY(mu_) = 1;
  mutable std::map<AlarmId, Alarm> alarms_ GUARDED_BY(mu_);
  const WallTime wall_start_;
};

// Blocks the calling thread for `duration` of the clock's time: real time on
// the real clock, until a test advances a FakeClock far enough otherwise.
// True when the time has passed; false, at once, when `stop` is requested.
bool SleepFor(const Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace vigla
