// SaxParseJson, the reader of every printer message, on any bytes: it must
// make the same calls as nlohmann/json's sax_parse, which it stands in for,
// on the same text, up to the same failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/testing/sax_record.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  // As the monitors read messages: bytes that are not UTF-8 read as U+FFFD.
  const std::string text = ToValidUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!(RecordSaxParseJson(text) == RecordNlohmann(text))) std::abort();
  return 0;
}
