#pragma once

#include <memory>
#include <string>

#include "account/firebase.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/progress_meter.h"
#include "base/status.h"
#include "events/event.h"
#include "events/lost_session_log.h"
#include "events/publishing.h"
#include "events/write_retry.h"

namespace vigla {

// Writes accepted events as new documents of "users/<uid>/events" in the
// account of the user who was signed in when each was accepted. Serves as
// the hub's PublishEvent, on its one publishing thread.
class AccountPublisher {
 public:
  // Titles are written in `language`; "originDeviceId" is `device_id`.
  // `progress` is busy during each attempt, idle while it waits to retry.
  // Events given up for a lost session are told to `lost`, shared with
  // the live-job writer.
  AccountPublisher(Firebase& fb, std::string device_id, std::string language, const Clock& clock,
                   ProgressMeter& progress, std::shared_ptr<LostSessionLog> lost);

  // Tries until the event is written for as long as it may be: a failure
  // that waiting may mend (no network, a time-out, a 5xx or 429, a token
  // that could not be renewed for either) waits RetryBackoff's time and
  // tries again, however long the outage. A refusal of the write itself,
  // or an event that cannot be encoded, gives the event up at once with a
  // log line that names it, so that it never holds back the events behind
  // it. An event that waited kPendingLifetime is given up as too old.
  // After a failure the events that waited go out in batches with the one
  // being retried, and so do those an earlier run left. A spell of failures logs one line when it starts and
  // one when it ends, with how many waited. A stop ends a wait at once and keeps the event for the next
  // start; a write under way is finished first.
  void Publish(const Event& event, PublishTurn& turn);

  // The reason of the last failed attempt while attempts fail; "" once
  // one goes through. Safe from any thread.
  std::string LastError() const EXCLUDES(mu_);

 private:
  // One attempt: true when written, or consumed without a write (an event
  // that belongs to no user, with no one signed in); false when given up
  // because its user is no longer signed in (signed out, or another user
  // signed in), so that it never reaches another account. `with_following`
  // writes the events queued behind it in the same batchWrite request, and
  // the hub is done with each of them that was written or refused.
  Result<bool> Publish(const Event& event, PublishTurn& turn, bool with_following);
  // The user signed in now, "" for none; a stored session is restored.
  Result<std::string> SignedInUser();
  // Whether the event may be written to `uid`'s account; when not, the
  // first of that user's events tells `lost_`.
  bool BelongsTo(const Event& event, const std::string& uid);
  static void LogRefused(const Event& event, const std::string& reason);

  Firebase& fb_;
  const std::string device_id_;
  const std::string language_;
  const Clock& clock_;
  ProgressMeter& progress_;
  RetryBackoff backoff_;
  bool failing_ = false;  // a spell of failures was logged
  const std::shared_ptr<LostSessionLog> lost_;
  mutable Mutex mu_;
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace vigla
