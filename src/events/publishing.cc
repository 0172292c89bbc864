#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop,
                   const std::function<void(const Event&, bool too_old)>& done) {
  while (std::optional<Event> event = queue.Next(stop)) {
    PublishTurn turn(stop, &queue);
    publish(*event, turn);
    if (turn.Kept()) return;
    queue.Done();
    done(*event, turn.TooOld());
  }
}

}  // namespace vigla
