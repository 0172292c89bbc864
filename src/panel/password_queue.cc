#include "panel/password_queue.h"

namespace vigla {

void PasswordQueue::Wake(const std::shared_ptr<Waiter>& waiter, Waiter::Outcome outcome) {
  waiter->outcome = outcome;
  // After the waiter's coroutine has begun its wait: the loop's one thread
  // is running the caller now.
  asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
}

asio::awaitable<bool> PasswordQueue::Enter(Rank rank) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    MutexLock lock(mu_);
    if (!running_ && waiting_.empty()) {
      running_ = true;
      co_return true;
    }
    waiting_.emplace(Key{rank, next_++}, waiter);
    if (waiting_.size() > kWaiting) {
      auto last = std::prev(waiting_.end());
      Wake(last->second, Waiter::Outcome::kTurnedAway);
      waiting_.erase(last);
    }
  }
  waiter->wake.expires_at(asio::steady_timer::time_point::max());
  for (;;) {
    {
      MutexLock lock(mu_);
      if (waiter->outcome != Waiter::Outcome::kWaiting) break;
    }
    boost::system::error_code ec;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  MutexLock lock(mu_);
  co_return waiter->outcome == Waiter::Outcome::kRuns;
}

void PasswordQueue::Leave() {
  MutexLock lock(mu_);
  if (waiting_.empty()) {
    running_ = false;
    return;
  }
  // The turn passes on: running_ stays set.
  Wake(waiting_.begin()->second, Waiter::Outcome::kRuns);
  waiting_.erase(waiting_.begin());
}

size_t PasswordQueue::Waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace vigla
