#include "events/recent_events.h"

#include "events/pending_events.h"

namespace vigla {

std::string EncodeRecentEvent(Event event) {
  event.job.reset();
  // Without its live job nothing in an event fails to encode.
  return EncodePendingEvent(event).value_or("{}");
}

std::optional<Event> DecodeRecentEvent(std::string_view text) { return DecodePendingEvent(text, ""); }

std::vector<Event> DecodeRecentEvents(std::string_view text) {
  std::vector<Event> events = DecodePendingEvents(text, "");
  for (Event& event : events) event.from_earlier_run = false;
  return events;
}

}  // namespace vigla
