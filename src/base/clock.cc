#include "base/clock.h"

namespace vigla {
namespace {

class SystemClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime wall_start) : wall_start_(wall_start) {}

SteadyTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return SteadyTime(elapsed_);
}

WallTime FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  MutexLock lock(mu_);
  elapsed_ += by;
}

}  // namespace vigla
