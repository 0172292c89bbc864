#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop,
                   const std::function<void(const Event&)>& done) {
  while (std::optional<Event> event = queue.Next(stop)) {
    PublishTurn turn(stop);
    publish(*event, turn);
    if (turn.Kept()) return;
    queue.Done();
    done(*event);
  }
}

}  // namespace vigla
