#include "account/write_outcome.h"

#include <fmt/format.h>

namespace vigla {
namespace {

// google.rpc.Code values.
enum RpcCode {
  kRpcOk = 0,
  kRpcDeadlineExceeded = 4,
  kRpcAlreadyExists = 6,
  kRpcResourceExhausted = 8,
  kRpcAborted = 10,
  kRpcInternal = 13,
  kRpcUnavailable = 14,
};

}  // namespace

WriteOutcome OutcomeOfHttpStatus(long status) {
  if ((status >= 200 && status < 300) || status == 409) return WriteOutcome::kWritten;
  if (status == 401) return WriteOutcome::kRenewToken;
  if (status >= 400 && status < 500 && status != 408 && status != 429) return WriteOutcome::kRefused;
  return WriteOutcome::kRetry;
}

Status DocumentReplyError(std::string_view what, long status) {
  const ErrorCode code =
      OutcomeOfHttpStatus(status) == WriteOutcome::kRetry ? ErrorCode::kUnavailable : ErrorCode::kRefused;
  return Error(code, fmt::format("{} {}", what, status));
}

WriteOutcome OutcomeOfRpcCode(int code) {
  switch (code) {
    case kRpcOk:
    case kRpcAlreadyExists:
      return WriteOutcome::kWritten;
    case kRpcDeadlineExceeded:
    case kRpcResourceExhausted:
    case kRpcAborted:
    case kRpcInternal:
    case kRpcUnavailable:
      return WriteOutcome::kRetry;
    default:
      return WriteOutcome::kRefused;
  }
}

}  // namespace vigla
