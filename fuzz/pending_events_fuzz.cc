// The pending-events file as read at start; each event read is written
// again as the hub does when it keeps the event pending.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/pending_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  std::vector<std::string> encoded;
  for (const Event& event :
       DecodePendingEvents(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz-device")) {
    if (Result<std::string> text = EncodePendingEvent(event)) encoded.push_back(std::move(*text));
  }
  (void)JoinPendingEvents(std::vector<std::string_view>(encoded.begin(), encoded.end()));
  return 0;
}
