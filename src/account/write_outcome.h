#pragma once

#include <string_view>

#include "base/status.h"

namespace vigla {

// What a write to the document store came to, as far as trying it again is
// concerned.
enum class WriteOutcome {
  kWritten,     // stored, or stored already by an earlier attempt
  kRetry,       // the service or the way to it failed: waiting may help
  kRenewToken,  // the ID token was refused: renew it once, then try again
  kRefused,     // the service refused the write itself: waiting changes nothing
};

// For a reply with an HTTP status: 2xx and 409 (the document of this id is
// there already) are written; 401 renews the token; 408, 429, 5xx and
// anything that is no answer of the service (1xx, 3xx) are retried; the
// other 4xx are refused.
WriteOutcome OutcomeOfHttpStatus(long status);

// The error for a document store reply that is no success: "<what>
// <status>", kUnavailable when waiting may help, kRefused when it cannot
// (a 401 here is one that a renewed token did not mend).
Status DocumentReplyError(std::string_view what, long status);

// For one write of a batchWrite answer, by its google.rpc code: OK and
// ALREADY_EXISTS are written; UNAVAILABLE, DEADLINE_EXCEEDED,
// RESOURCE_EXHAUSTED, ABORTED and INTERNAL are retried; the others refused.
WriteOutcome OutcomeOfRpcCode(int code);

}  // namespace vigla
