// The JSON reader on any bytes: every printer message, account reply and
// file of the agent's own goes through it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<JsonValue> value = ParseJson(text)) {
    // What was read is written back and reads as the same value; a value
    // the writer refuses (a number beyond a double) is refused, not broken.
    if (Result<std::string> written = ToJson(*value)) {
      Result<JsonValue> again = ParseJson(*written);
      if (!again || !(*again == *value)) std::abort();
    }
    (void)ToIndentedJson(*value);
  }
  (void)ParseFirstJson(text);
  (void)ParseRfc3339(text);
  return 0;
}
