#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop,
                   const PublishTurn::Done& done) {
  while (std::optional<Event> event = queue.Next(stop)) {
    PublishTurn turn(stop, &queue, &done);
    publish(*event, turn);
    if (turn.Kept()) return;
    queue.Done();
    done(*event, turn.TooOld());
  }
}

}  // namespace vigla
