#include "events/event_queue.h"

namespace vigla {

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {}

void EventQueue::PushEarlier(std::vector<Event> events) {
  {
    MutexLock lock(mu_);
    events_.insert(events_.begin() + (busy_ ? 1 : 0), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
  }
  ready_.notify_one();
}

bool EventQueue::TryPush(Event event) {
  {
    MutexLock lock(mu_);
    if (events_.size() - (busy_ ? 1 : 0) >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

size_t EventQueue::Room() {
  MutexLock lock(mu_);
  const size_t waiting = events_.size() - (busy_ ? 1 : 0);
  return waiting >= capacity_ ? 0 : capacity_ - waiting;
}

std::optional<Event> EventQueue::Next(std::stop_token stop) {
  MutexLock lock(mu_);
  // A stop wins over a waiting event: nothing new is started once the hub stops.
  if (!ready_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !events_.empty(); }) || stop.stop_requested()) {
    return std::nullopt;
  }
  busy_ = true;
  return events_.front();
}

void EventQueue::Done() {
  MutexLock lock(mu_);
  if (!busy_) return;
  events_.pop_front();
  busy_ = false;
}

}  // namespace vigla
