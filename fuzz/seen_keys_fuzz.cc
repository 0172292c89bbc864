// The seen-events file as read at start; the keys read are written back as
// the hub does, and that text reads as the same keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "events/seen_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const SeenKeys keys = DecodeSeenKeys(std::string_view(reinterpret_cast<const char*>(data), size));
  if (DecodeSeenKeys(SeenKeySet(keys).Text()) != keys) std::abort();
  return 0;
}
