#include "events/write_retry.h"

#include <algorithm>
#include <limits>

namespace vigla {

WriteOutcome OutcomeOfFailure(const Status& failure) {
  if (failure.ok()) return WriteOutcome::kWritten;
  if (failure.code() == ErrorCode::kRefused || failure.code() == ErrorCode::kInvalidArgument) {
    return WriteOutcome::kRefused;
  }
  return WriteOutcome::kRetry;
}

std::chrono::milliseconds RetryBackoff::WaitAfter(int failures, double jitter) {
  using std::chrono::milliseconds;
  const milliseconds longest = kLongestWait;
  milliseconds wait = kFirstWait;
  // Doubling stops at the cap, so that a long outage cannot overflow it.
  for (int i = 1; i < failures && wait < longest; ++i) wait *= 2;
  wait = std::min(wait, longest);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return wait - milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * jitter / 5));
}

std::chrono::milliseconds RetryBackoff::NextWait() {
  if (failures_ < std::numeric_limits<int>::max()) ++failures_;
  return WaitAfter(failures_, std::uniform_real_distribution<double>(0.0, 1.0)(random_));
}

}  // namespace vigla
