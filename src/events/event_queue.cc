#include "events/event_queue.h"

namespace vigla {

bool EventQueue::TryPush(Event event) {
  {
    MutexLock lock(mu_);
    if (events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Pop(std::stop_token stop) {
  MutexLock lock(mu_);
  if (!ready_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !events_.empty(); })) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace vigla
