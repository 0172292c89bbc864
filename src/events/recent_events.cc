#include "events/recent_events.h"

#include "base/files.h"
#include "events/pending_events.h"

namespace vigla {

std::string EncodeRecentEvents(const std::deque<Event>& events) {
  std::vector<std::string> encoded;
  for (Event event : events) {
    event.job.reset();
    // Without its live job nothing in an event fails to encode.
    if (Result<std::string> text = EncodePendingEvent(event)) encoded.push_back(std::move(*text));
  }
  return JoinPendingEvents({encoded.begin(), encoded.end()});
}

std::vector<Event> DecodeRecentEvents(std::string_view text) {
  std::vector<Event> events = DecodePendingEvents(text, "");
  for (Event& event : events) event.from_earlier_run = false;
  return events;
}

}  // namespace vigla
