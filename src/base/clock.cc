#include "base/clock.h"

#include <condition_variable>

#include "base/mutex.h"
#include "base/wall_time.h"

namespace vigla {
namespace {

class SteadyTimer : public ClockTimer {
 public:
  explicit SteadyTimer(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  asio::awaitable<bool> WaitUntil(SteadyTime deadline) override {
    boost::system::error_code ec;
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::steady_timer& Arm(SteadyTime deadline) override {
    timer_.expires_at(deadline);
    return timer_;
  }

  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SystemClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return SystemWallNow(); }

  std::unique_ptr<ClockTimer> NewTimer(asio::any_io_executor executor) const override {
    return std::make_unique<SteadyTimer>(std::move(executor));
  }

  bool SleepUntil(SteadyTime deadline, std::stop_token stop) const override {
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock lock(mu);
    cv.wait_until(mu, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClock kClock;
  return kClock;
}

bool SleepFor(const Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop) {
  return clock.SleepUntil(clock.Now() + duration, stop);
}

}  // namespace vigla
