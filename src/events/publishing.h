#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "events/event.h"
#include "events/event_queue.h"

namespace vigla {

// Writes one accepted event to where events are published. Called on the
// hub's publishing thread, one event at a time, in queue order. `stop` is
// requested when the hub stops, so a long wait inside can end early.
using PublishEvent = std::function<void(const Event& event, std::stop_token stop)>;

// Hands one live job snapshot of a printer to where live jobs are written.
// Must return at once: monitors call it while holding their own lock.
using WriteLiveJob = std::function<void(const std::string& printer_id, JsonObject job)>;

// The body of the hub's publishing thread: hands the queued events to
// `publish` one after another until a stop is requested.
void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop);

}  // namespace vigla
