// Log lines carry whatever printers, the account service and the panel's
// clients send. Redaction runs on every one of them: it must stay linear and
// sound on anything, and a password given as a JSON string must go whole,
// whatever the string holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vigla::Redact(input);

  // The input as the text of a JSON string: without quotes and backslashes,
  // so that it is one string whatever else it holds.
  std::string secret;
  for (char c : input) {
    if (c != '"' && c != '\\') secret += c;
  }
  const std::string line = "istek {\"password\":\"" + secret + "\"} bitti";
  if (vigla::Redact(line) != "istek {\"password\":\"***\"} bitti") std::abort();
  return 0;
}
