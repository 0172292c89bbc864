#include "base/timer.h"

namespace vigla {

struct Timer::State {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool fired = false;
  uint64_t generation = 0;  // tells a late alarm from an earlier wait apart
  FakeClock::AlarmId alarm = 0;
};

Timer::Timer(asio::any_io_executor executor, const Clock& clock)
    : clock_(clock), state_(std::make_shared<State>(std::move(executor))) {}

Timer::~Timer() {
  if (clock_.Simulated() && state_->alarm != 0) static_cast<const FakeClock&>(clock_).RemoveAlarm(state_->alarm);
}

asio::awaitable<bool> Timer::Wait(std::chrono::nanoseconds duration) { return WaitUntil(clock_.Now() + duration); }

asio::awaitable<bool> Timer::WaitUntil(SteadyTime deadline) {
  boost::system::error_code ec;
  if (!clock_.Simulated()) {
    state_->timer.expires_at(deadline);
    co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  const auto& fake = static_cast<const FakeClock&>(clock_);
  state_->fired = false;
  const uint64_t generation = ++state_->generation;
  state_->timer.expires_at(std::chrono::steady_clock::time_point::max());
  std::weak_ptr<State> weak = state_;
  state_->alarm = fake.AddAlarm(deadline, [weak, generation] {
    if (auto state = weak.lock()) {
      asio::post(state->timer.get_executor(), [weak, generation] {
        if (auto s = weak.lock(); s && s->generation == generation) {
          s->fired = true;
          s->timer.cancel();
        }
      });
    }
  });
  co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  fake.RemoveAlarm(state_->alarm);
  state_->alarm = 0;
  co_return state_->fired;
}

void Timer::Cancel() {
  state_->fired = false;
  ++state_->generation;
  state_->timer.cancel();
}

}  // namespace vigla
