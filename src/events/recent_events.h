#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"

namespace vigla {

// The file's text: the events, newest first, each as the pending file
// writes an event but without its live job (the panel never shows it, and
// fifty finished jobs would make the file large).
std::string EncodeRecentEvents(const std::deque<Event>& events);

// The events of a recent-events file, newest first; what the pending file's
// reader skips is skipped here too, and a text that is not a JSON array gives
// none.
std::vector<Event> DecodeRecentEvents(std::string_view text);

}  // namespace vigla
