// The seen-events file of an earlier agent as the import reads it; every
// time read formats and parses back to itself, as the database keeps it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "events/seen_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  for (const auto& [key, accepted] : DecodeSeenKeys(std::string_view(reinterpret_cast<const char*>(data), size))) {
    Result<JsonTime> again = ParseRfc3339(FormatRfc3339(accepted));
    if (!again || *again != accepted) std::abort();
  }
  return 0;
}
