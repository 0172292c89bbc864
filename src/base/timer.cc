#include "base/timer.h"

namespace vigla {

Timer::Timer(asio::any_io_executor executor, const Clock& clock)
    : clock_(clock), timer_(clock.NewTimer(std::move(executor))) {}

asio::awaitable<bool> Timer::Wait(std::chrono::nanoseconds duration) { return WaitUntil(clock_.Now() + duration); }

asio::awaitable<bool> Timer::WaitUntil(SteadyTime deadline) { return timer_->WaitUntil(deadline); }

asio::steady_timer& Timer::Arm(SteadyTime deadline) { return timer_->Arm(deadline); }

void Timer::Cancel() { timer_->Cancel(); }

}  // namespace vigla
