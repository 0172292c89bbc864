#include "events/publishing.h"

namespace vigla {

void RunPublishing(EventQueue& queue, const PublishEvent& publish, std::stop_token stop,
                   const std::function<void()>& done) {
  while (std::optional<Event> event = queue.Next(stop)) {
    PublishTurn turn(stop);
    publish(*event, turn);
    if (turn.Kept()) return;
    queue.Done();
    done();
  }
}

}  // namespace vigla
