#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "events/event.h"
#include "events/event_queue.h"

namespace vigla {

// How long an accepted event may wait to be published: the de-duplication
// window. Past it the event is given up as too old.
inline constexpr std::chrono::hours kPendingLifetime{24 * 7};

// What the publishing thread hands to the publisher beside each event.
class PublishTurn {
 public:
  using Done = std::function<void(const Event& event, bool too_old)>;

  explicit PublishTurn(std::stop_token stop, EventQueue* queue = nullptr, const Done* done = nullptr)
      : stop_(std::move(stop)), queue_(queue), done_(done) {}

  // Requested when the hub stops: a wait inside the publisher ends at once.
  const std::stop_token& Stop() const { return stop_; }
  // For a publisher that a stop cut short before it was done with the
  // event: the event stays pending and is published after the next start.
  void KeepForNextStart() { keep_ = true; }
  bool Kept() const { return keep_; }
  // For a publisher that gave the event up because it waited longer than
  // kPendingLifetime: the hub counts it among the dropped.
  void GiveUpAsTooOld() { too_old_ = true; }
  bool TooOld() const { return too_old_; }
  // The events not yet done with, this one included (0 outside a hub).
  size_t Waiting() const { return queue_ != nullptr ? queue_->Size() : 0; }
  // Up to `most` of the events queued behind this one, for a publisher
  // that writes several at once (none outside a hub).
  std::vector<Event> Following(size_t most) const {
    return queue_ != nullptr ? queue_->Following(most) : std::vector<Event>();
  }
  // One of Following's events was published along with this one (written,
  // consumed or given up): the hub is done with it now.
  void DoneWithFollowing(const Event& event) {
    if (queue_ == nullptr) return;
    queue_->RemoveFollowing(event.document_id);
    if (done_ != nullptr) (*done_)(event, false);
  }

  // Publishers that are always done when they return need only the stop.
  operator std::stop_token() const { return stop_; }  // NOLINT(google-explicit-constructor)

 private:
  std::stop_token stop_;
  EventQueue* queue_;
  const Done* done_;
  bool keep_ = false;
  bool too_old_ = false;
};

// Writes one accepted event to where events are published. Called on the
// hub's publishing thread, one event at a time, in queue order. When it
// returns, the hub is done with the event (written, consumed or given up)
// unless the publisher kept it through `turn`.
using PublishEvent = std::function<void(const Event& event, PublishTurn& turn)>;

// One live job snapshot of a printer on its way to the account.
struct LiveJob {
  std::string printer_id;
  JsonObject job;  // as the monitor made it
  // The account user signed in when it came; "" when none was.
  std::string user_id;
  WallTime updated{};   // when it came
  int64_t version = 0;  // larger for a newer snapshot of the same printer
};

// Told once a snapshot needs no more writing: written, refused, or given up
// because its user is no longer signed in. A snapshot replaced by a newer
// one of its printer need not be told.
using LiveJobDone = std::function<void(const std::string& printer_id, int64_t version)>;

// Hands one live job snapshot to where live jobs are written, with what to
// tell when it is done. Must return at once: monitors call it while holding
// their own lock.
using WriteLiveJob = std::function<void(LiveJob job, LiveJobDone done)>;

// The body of the hub's publishing thread: hands the queued events to
// `publish` one after another until a stop is requested, and takes each one
// out of the queue unless `publish` kept it; then `done` has it taken out of
// the outbox, told whether it was given up as too old.
void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop, const PublishTurn::Done& done);

}  // namespace vigla
