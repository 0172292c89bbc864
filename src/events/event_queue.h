#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"
#include "events/event.h"

namespace vigla {

// The bounded queue between the hub's intake and its publishing thread, of
// events already committed to the outbox. Offering never waits: a full
// queue refuses the event.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity);

  // Queues the events an earlier run left in the outbox ahead of any new
  // one, whatever their number. Call once, before the publishing thread
  // starts.
  void PushEarlier(std::vector<Event> events) EXCLUDES(mu_);

  // False, and the event is not queued, when `capacity` events already wait
  // (the one being published does not count).
  bool TryPush(Event event) EXCLUDES(mu_);

  // How many more events TryPush would take now; only ever more later, as
  // long as no one else pushes.
  size_t Room() EXCLUDES(mu_);

  // The oldest waiting event, which stays first until Done; waits for one.
  // Empty once a stop is requested.
  std::optional<Event> Next(std::stop_token stop) EXCLUDES(mu_);
  // The publishing thread is done with the event Next returned: it was
  // published, consumed or given up.
  void Done() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any ready_;
  // The event being published (when busy_) followed by the waiting ones.
  std::deque<Event> events_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace vigla
