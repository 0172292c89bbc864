// The document store's replies: a listing page read into documents, which
// are then taken as printer, filament type and spool documents as the
// supervisor takes them; and typed values read back from the agent's files.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/firebase.h"
#include "account/firestore_value.h"
#include "monitors/printer_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<JsonObject> documents;
  (void)AppendDocumentPage(body, documents);
  for (const PrinterInfo& printer : BuildPrinterList(documents, documents, documents)) (void)printer.Key();

  if (Result<JsonValue> typed = ParseJson(body)) {
    (void)DecodeValue(*typed);
    // The exact reading is the inverse of the writing, for what it accepts.
    const JsonValue exact = DecodeExactValue(*typed);
    if (!exact.IsNull() && !(DecodeExactValue(EncodeValue(exact)) == exact)) std::abort();
  }
  return 0;
}
