#include "events/event_queue.h"

#include <algorithm>

namespace vigla {

void EventQueue::PushEarlier(std::vector<Event> events) {
  {
    MutexLock lock(mu_);
    events_.insert(events_.begin() + (busy_ ? 1 : 0), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
  }
  ready_.notify_one();
}

void EventQueue::Push(Event event) {
  {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

size_t EventQueue::Size() {
  MutexLock lock(mu_);
  return events_.size();
}

std::optional<WallTime> EventQueue::OldestAccepted() {
  MutexLock lock(mu_);
  // Queued in the order of acceptance, an earlier run's events first.
  if (events_.empty()) return std::nullopt;
  return events_.front().accepted;
}

std::vector<Event> EventQueue::DropOldestBeyond(size_t most) {
  MutexLock lock(mu_);
  const size_t first = busy_ ? 1 : 0;
  const size_t waiting = events_.size() - first;
  if (waiting <= most) return {};
  const auto begin = events_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = begin + static_cast<std::ptrdiff_t>(waiting - most);
  std::vector<Event> dropped(std::make_move_iterator(begin), std::make_move_iterator(end));
  events_.erase(begin, end);
  return dropped;
}

std::vector<Event> EventQueue::Following(size_t most) {
  MutexLock lock(mu_);
  const size_t first = busy_ ? 1 : 0;
  const size_t count = std::min(most, events_.size() - first);
  const auto begin = events_.begin() + static_cast<std::ptrdiff_t>(first);
  return {begin, begin + static_cast<std::ptrdiff_t>(count)};
}

void EventQueue::RemoveFollowing(const std::string& document_id) {
  MutexLock lock(mu_);
  const auto begin = events_.begin() + (busy_ ? 1 : 0);
  const auto found =
      std::find_if(begin, events_.end(), [&](const Event& event) { return event.document_id == document_id; });
  if (found != events_.end()) events_.erase(found);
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
