#pragma once

#include <chrono>
#include <random>

#include "account/write_outcome.h"
#include "base/status.h"

namespace vigla {

// What a write that got no usable reply comes to: a request that could not
// be completed (no network, a time-out), a token that could not be renewed
// for lack of network or a failing service, a 5xx or 429 (kUnavailable) are
// retried, and so is a token that is not there: an event waits for its
// user's session. Only a refusal of the write itself (kRefused) or a
// document that cannot be sent at all (kInvalidArgument) gives up.
WriteOutcome OutcomeOfFailure(const Status& failure);

// The waits between attempts at something that fails for now: 5 s after the
// first failure, doubling up to 5 minutes, each shortened by a random part
// of up to a fifth, so that the agents of a farm (or the printers of one
// agent) that lost the service together do not come back in step.
class RetryBackoff {
 public:
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::minutes kLongestWait{5};

  // The wait after `failures` failures in a row (at least 1), with `jitter`
  // in [0, 1) choosing where in its last fifth it ends.
  static std::chrono::milliseconds WaitAfter(int failures, double jitter);

  // Counts a failure and returns the wait before the next attempt.
  std::chrono::milliseconds NextWait();
  // After a success: the next failure waits kFirstWait again.
  void Reset() { failures_ = 0; }
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace vigla
