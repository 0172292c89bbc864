#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace vigla {

// A worker's sign of life for the service's watchdog: the worker is well
// while it waits (for work, or for its next try), and while each piece of
// work it does ends within its bounds. Read from any thread.
class ProgressMeter {
 public:
  explicit ProgressMeter(const Clock& clock) : clock_(clock) {}
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Marks the worker busy for as long as it lives: around one piece of work
  // that ends by itself (a request with its time limit, a file written).
  class Busy {
   public:
    explicit Busy(ProgressMeter& meter) : meter_(meter) {
      meter_.busy_since_.store(meter_.clock_.Now().time_since_epoch().count() | 1, std::memory_order_relaxed);
    }
    ~Busy() { meter_.busy_since_.store(kIdle, std::memory_order_relaxed); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ProgressMeter& meter_;
  };

  // How long the worker has been on one piece of work; zero while it waits.
  std::chrono::nanoseconds BusyFor() const {
    const SteadyTime::rep since = busy_since_.load(std::memory_order_relaxed);
    if (since == kIdle) return std::chrono::nanoseconds(0);
    return clock_.Now() - SteadyTime(SteadyTime::duration(since));
  }

 private:
  // The busy start's low bit is set so that no start reads as idle (a
  // nanosecond off at most).
  static constexpr SteadyTime::rep kIdle = 0;

  const Clock& clock_;
  std::atomic<SteadyTime::rep> busy_since_ = kIdle;
};

}  // namespace vigla
