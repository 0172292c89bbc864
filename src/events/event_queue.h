#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "base/mutex.h"
#include "events/event.h"

namespace vigla {

// The bounded queue between the hub's intake and its publishing thread.
// Offering never waits: a full queue refuses the event.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}

  // False, and the event is not queued, when the queue already holds
  // `capacity` events.
  bool TryPush(Event event) EXCLUDES(mu_);

  // The oldest event; waits for one. Empty once a stop is requested.
  std::optional<Event> Pop(std::stop_token stop) EXCLUDES(mu_);

 private:
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Event> events_ GUARDED_BY(mu_);
};

}  // namespace vigla
