#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "account/document_path.h"
#include "account/write_outcome.h"
#include "base/json.h"
#include "base/status.h"

namespace vigla {

// The service takes at most this many writes in one batchWrite request.
inline constexpr size_t kMaxBatchWrites = 500;

// One create of a batch: `data` at `document`, written only when no
// document is there yet (so that a repeat meets ALREADY_EXISTS).
struct DocumentCreate {
  DocumentPath document;
  JsonObject data;
};

// What became of one write of a batch.
struct BatchWriteStatus {
  WriteOutcome outcome = WriteOutcome::kRetry;
  int code = 0;         // its google.rpc code
  std::string message;  // the service's words, for the log
};

// Reads a batchWrite answer for `writes` writes: one status per write, in
// the order of the writes, from the answer's "status" list (an empty status
// is OK). An answer that is not that JSON, or whose list does not match the
// writes, is kProtocol: nothing in it says what was written.
Result<std::vector<BatchWriteStatus>> ReadBatchWriteReply(std::string_view body, size_t writes);

}  // namespace vigla
