#include "events/write_retry.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

using namespace std::chrono_literals;

TEST(WriteRetry, FailuresWithoutAReply) {
  struct Case {
    ErrorCode code;
    WriteOutcome want;
  } cases[] = {
      {ErrorCode::kOk, WriteOutcome::kWritten},
      {ErrorCode::kNetwork, WriteOutcome::kRetry},
      {ErrorCode::kTimeout, WriteOutcome::kRetry},
      {ErrorCode::kUnavailable, WriteOutcome::kRetry},  // a 5xx or 429, or a renewal that met one
      {ErrorCode::kProtocol, WriteOutcome::kRetry},     // a renewal reply that could not be read
      {ErrorCode::kAuth, WriteOutcome::kRetry},         // no session now: the event waits for its user
      {ErrorCode::kCancelled, WriteOutcome::kRetry},    // the agent stops: written after the next start
      {ErrorCode::kRefused, WriteOutcome::kRefused},
      {ErrorCode::kInvalidArgument, WriteOutcome::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutcomeOfFailure(Status(c.code, "x")), c.want) << static_cast<int>(c.code);
  }
}

TEST(WriteRetry, WaitsDoubleFromFiveSecondsToFiveMinutes) {
  struct Case {
    int failures;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 80s}, {6, 160s}, {7, 5min}, {8, 5min}, {1000, 5min}, {1 << 30, 5min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryBackoff::WaitAfter(c.failures, 0.0), c.want) << c.failures;
    // The jitter only ever shortens a wait, by at most a fifth.
    EXPECT_EQ(RetryBackoff::WaitAfter(c.failures, 0.5), c.want * 9 / 10) << c.failures;
    EXPECT_GT(RetryBackoff::WaitAfter(c.failures, 0.999999), c.want * 4 / 5) << c.failures;
  }
}

TEST(WriteRetry, ABackoffCountsFailuresUntilReset) {
  RetryBackoff backoff;
  std::chrono::milliseconds previous{0};
  for (int i = 1; i <= 12; ++i) {
    const std::chrono::milliseconds wait = backoff.NextWait();
    EXPECT_LE(wait, RetryBackoff::WaitAfter(i, 0.0)) << i;
    EXPECT_GT(wait, RetryBackoff::WaitAfter(i, 0.0) * 4 / 5) << i;
    EXPECT_GE(wait, previous * 4 / 5) << i;
    previous = wait;
  }
  EXPECT_EQ(backoff.Failures(), 12);
  backoff.Reset();
  EXPECT_LE(backoff.NextWait(), RetryBackoff::kFirstWait);
}

}  // namespace
}  // namespace vigla
