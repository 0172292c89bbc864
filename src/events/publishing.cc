#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop) {
  while (std::optional<Event> event = queue.Next(stop)) {
    publish(*event, stop);
    // Cut short by the stop (or finished just as it came): kept for the
    // next start, so that it is never lost.
    if (stop.stop_requested()) return;
    queue.Done();
  }
}

}  // namespace vigla
