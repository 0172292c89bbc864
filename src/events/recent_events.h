#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"

namespace vigla {

// A recent event as the database keeps it: as the outbox keeps an event,
// but without its live job (the panel never shows it, and fifty finished
// jobs would make every read of the list large).
std::string EncodeRecentEvent(Event event);
// One recent event; none when the text is not one.
std::optional<Event> DecodeRecentEvent(std::string_view text);

// The events of a recent-events file of an earlier version, newest first;
// what the pending file's reader skips is skipped here too, and a text that
// is not a JSON array gives none.
std::vector<Event> DecodeRecentEvents(std::string_view text);

}  // namespace vigla
