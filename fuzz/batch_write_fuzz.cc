// The document store's answers to a batch of writes, read for as many
// writes as the input's first byte says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/batch_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  if (size == 0) return 0;
  const size_t writes = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Result<std::vector<BatchWriteStatus>> read = ReadBatchWriteReply(body, writes);
  // A reading is one status per write, or none at all.
  if (read && read->size() != writes) std::abort();
  if (read) {
    for (const BatchWriteStatus& s : *read) {
      if (s.outcome != OutcomeOfRpcCode(s.code)) std::abort();
    }
  }
  return 0;
}
