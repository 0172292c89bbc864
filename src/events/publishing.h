#pragma once

#include <functional>
#include <stop_token>

#include "events/event.h"
#include "events/event_queue.h"

namespace vigla {

// Writes one accepted event to where events are published. Called on the
// hub's publishing thread, one event at a time, in queue order. `stop` is
// requested when the hub stops, so a long wait inside can end early.
using PublishEvent = std::function<void(const Event& event, std::stop_token stop)>;

// The body of the hub's publishing thread: hands the queued events to
// `publish` one after another until a stop is requested.
void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop);

}  // namespace vigla
