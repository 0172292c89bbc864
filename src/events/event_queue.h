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

// The queue between the hub's intake and its publishing thread, of events
// already committed to the outbox. Its only bound is the outbox's: an
// outage of the account may leave many thousands waiting, and none of them
// may be lost for want of room here. Pushing never waits.
class EventQueue {
 public:
  // Queues the events an earlier run left in the outbox ahead of any new
  // one, whatever their number. Call once, before the publishing thread
  // starts.
  void PushEarlier(std::vector<Event> events) EXCLUDES(mu_);

  void Push(Event event) EXCLUDES(mu_);

  // The events not yet done with, the one being published included.
  size_t Size() EXCLUDES(mu_);
  // When the oldest of them was accepted; none when none waits.
  std::optional<WallTime> OldestAccepted() EXCLUDES(mu_);

  // Takes the oldest waiting events out until at most `most` wait beside
  // the one being published, and returns them, oldest first.
  std::vector<Event> DropOldestBeyond(size_t most) EXCLUDES(mu_);

  // Copies of up to `most` events behind the one being published, oldest
  // first.
  std::vector<Event> Following(size_t most) EXCLUDES(mu_);
  // Takes the event with this document id out from behind the one being
  // published: it was published along with it.
  void RemoveFollowing(const std::string& document_id) EXCLUDES(mu_);

  // The oldest waiting event, which stays first until Done; waits for one.
  // Empty once a stop is requested.
  std::optional<Event> Next(std::stop_token stop) EXCLUDES(mu_);
  // The publishing thread is done with the event Next returned: it was
  // published, consumed or given up.
  void Done() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any ready_;
  // The event being published (when busy_) followed by the waiting ones.
  std::deque<Event> events_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace vigla
