#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"

namespace vigla {

// A clock that only moves when told to. Both readings advance together.
// Its timers and sleeps register alarms, which Advance fires once their time
// is reached, in the order of their deadlines.
class FakeClock : public Clock {
 public:
  using AlarmId = uint64_t;

  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 20000)));

  SteadyTime Now() const override EXCLUDES(mu_);
  WallTime WallNow() const override EXCLUDES(mu_);
  std::unique_ptr<ClockTimer> NewTimer(asio::any_io_executor executor) const override;
  bool SleepUntil(SteadyTime deadline, std::stop_token stop) const override;

  // Moves time forward, firing every alarm that falls due (outside the lock).
  void Advance(std::chrono::nanoseconds by) EXCLUDES(mu_);

  // Registering an alarm does not change the time, so a const clock allows
  // it. An alarm already due fires at once, on the calling thread.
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

// The instant that many seconds (and nanoseconds) after 1970, as tests
// write the times of events and documents.
WallTime UnixTime(int64_t seconds, int64_t nanos = 0);

}  // namespace vigla
