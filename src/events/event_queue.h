#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "events/event.h"

namespace vigla {

// The bounded queue between the hub's intake and its publishing thread.
// Offering never waits: a full queue refuses the event.
//
// With a file path, every event is in the pending file (see
// pending_events.h) from the first Persist after it was queued until the
// publishing thread is done with it, and the events a former run left there
// are queued first.
class EventQueue {
 public:
  // `path` empty: the events are kept in memory only.
  EventQueue(size_t capacity, std::string path);

  // Queues the events of the pending file ahead of any new one; returns
  // how many. Events without a document id get one made with `device_id`.
  // Call once, before the publishing thread starts.
  size_t LoadPending(std::string_view device_id) EXCLUDES(file_mu_, mu_);

  // False, and the event is not queued, when `capacity` events already wait
  // (the one being published does not count). Touches no file: the caller
  // has the event written by Persist, off its own thread if it must not
  // wait for the disk.
  bool TryPush(Event event) EXCLUDES(file_mu_, mu_);

  // Brings the file up to the current events. Writers that come while one
  // writes wait for it, and the first of them writes for them all.
  void Persist() EXCLUDES(file_mu_, mu_);

  // The oldest waiting event, which stays pending until Done; waits for
  // one. Empty once a stop is requested.
  std::optional<Event> Next(std::stop_token stop) EXCLUDES(mu_);
  // The publishing thread is done with the event Next returned: it was
  // published, consumed or given up; it leaves the file with the next
  // Persist. Until then a restart would publish it again, which its fixed
  // document id makes harmless.
  void Done() EXCLUDES(file_mu_, mu_);

 private:
  struct Entry {
    Event event;
    std::string encoded;  // its pending-file form; empty when it has none
  };

  const size_t capacity_;
  const std::string path_;
  Mutex file_mu_ ACQUIRED_BEFORE(mu_);
  uint64_t written_ GUARDED_BY(file_mu_) = 0;  // the version the file holds
  bool write_failed_ GUARDED_BY(file_mu_) = false;
  Mutex mu_;
  std::condition_variable_any ready_;
  // The event being published (when busy_) followed by the waiting ones.
  std::deque<Entry> events_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  uint64_t version_ GUARDED_BY(mu_) = 0;  // counts changes of events_
};

}  // namespace vigla
