#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "events/event.h"
#include "events/event_queue.h"

namespace vigla {

// What the publishing thread hands to the publisher beside each event.
class PublishTurn {
 public:
  explicit PublishTurn(std::stop_token stop) : stop_(std::move(stop)) {}

  // Requested when the hub stops: a wait inside the publisher ends at once.
  const std::stop_token& Stop() const { return stop_; }
  // For a publisher that a stop cut short before it was done with the
  // event: the event stays pending and is published after the next start.
  void KeepForNextStart() { keep_ = true; }
  bool Kept() const { return keep_; }

  // Publishers that are always done when they return need only the stop.
  operator std::stop_token() const { return stop_; }  // NOLINT(google-explicit-constructor)

 private:
  std::stop_token stop_;
  bool keep_ = false;
};

// Writes one accepted event to where events are published. Called on the
// hub's publishing thread, one event at a time, in queue order. When it
// returns, the hub is done with the event (written, consumed or given up)
// unless the publisher kept it through `turn`.
using PublishEvent = std::function<void(const Event& event, PublishTurn& turn)>;

// Hands one live job snapshot of a printer to where live jobs are written.
// Must return at once: monitors call it while holding their own lock.
using WriteLiveJob = std::function<void(const std::string& printer_id, JsonObject job)>;

// The body of the hub's publishing thread: hands the queued events to
// `publish` one after another until a stop is requested, and takes each one
// out of the queue unless `publish` kept it; then `done` has it taken out of
// the outbox.
void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop,
                   const std::function<void(const Event&)>& done);

}  // namespace vigla
