#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop) {
  while (std::optional<Event> event = queue.Pop(stop)) publish(*event, stop);
}

}  // namespace vigla
