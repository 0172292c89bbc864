// The pending-events file of an earlier agent as the import reads it; each
// event read is kept as the outbox keeps it, and that row reads back as
// the same event.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "events/pending_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  for (const Event& event :
       DecodePendingEvents(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz-device")) {
    Result<std::string> text = EncodePendingEvent(event);
    if (!text) continue;
    std::optional<Event> again = DecodePendingEvent(*text, "fuzz-device");
    if (!again || EncodePendingEvent(*again).value_or("") != *text) std::abort();
  }
  return 0;
}
