#include "account/write_outcome.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(WriteOutcome, HttpStatuses) {
  struct Case {
    long status;
    WriteOutcome want;
  } cases[] = {
      {200, WriteOutcome::kWritten},
      {201, WriteOutcome::kWritten},
      {409, WriteOutcome::kWritten},
      {401, WriteOutcome::kRenewToken},
      {400, WriteOutcome::kRefused},
      {403, WriteOutcome::kRefused},
      {404, WriteOutcome::kRefused},
      {412, WriteOutcome::kRefused},
      {413, WriteOutcome::kRefused},
      {408, WriteOutcome::kRetry},
      {429, WriteOutcome::kRetry},
      {500, WriteOutcome::kRetry},
      {502, WriteOutcome::kRetry},
      {503, WriteOutcome::kRetry},
      {504, WriteOutcome::kRetry},
      // A captive portal's redirect or an empty status is no answer of the service.
      {302, WriteOutcome::kRetry},
      {0, WriteOutcome::kRetry},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOfHttpStatus(c.status), c.want) << c.status;
}

TEST(WriteOutcome, RpcCodesOfABatchWrite) {
  struct Case {
    int code;
    WriteOutcome want;
  } cases[] = {
      {0, WriteOutcome::kWritten},   // OK
      {6, WriteOutcome::kWritten},   // ALREADY_EXISTS: an earlier attempt wrote it
      {14, WriteOutcome::kRetry},    // UNAVAILABLE
      {4, WriteOutcome::kRetry},     // DEADLINE_EXCEEDED
      {8, WriteOutcome::kRetry},     // RESOURCE_EXHAUSTED
      {10, WriteOutcome::kRetry},    // ABORTED
      {13, WriteOutcome::kRetry},    // INTERNAL
      {3, WriteOutcome::kRefused},   // INVALID_ARGUMENT
      {5, WriteOutcome::kRefused},   // NOT_FOUND
      {7, WriteOutcome::kRefused},   // PERMISSION_DENIED
      {9, WriteOutcome::kRefused},   // FAILED_PRECONDITION
      {16, WriteOutcome::kRefused},  // UNAUTHENTICATED
      {2, WriteOutcome::kRefused},   // UNKNOWN
      {-1, WriteOutcome::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOfRpcCode(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace vigla
