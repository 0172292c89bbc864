#pragma once

#include <chrono>
#include <string>

#include "account/firebase.h"
#include "base/clock.h"
#include "base/progress_meter.h"
#include "base/status.h"
#include "events/event.h"
#include "events/publishing.h"

namespace vigla {

// Writes accepted events as new documents of "users/<uid>/events" in the
// signed-in account, with bounded retries. Serves as the hub's PublishEvent.
class AccountPublisher {
 public:
  static constexpr int kAttempts = 6;
  static constexpr std::chrono::seconds kFirstRetryWait{5};  // doubled after each failure

  // Titles are written in `language`; "originDeviceId" is `device_id`.
  // `progress` is busy during each attempt, idle while it waits to retry.
  AccountPublisher(Firebase& fb, std::string device_id, std::string language, const Clock& clock,
                   ProgressMeter& progress);

  // Up to six attempts; after the first to sixth failure it logs the error
  // and waits 5, 10, 20, 40, 80 and 160 s, then gives the event up. A stop
  // ends a wait at once and keeps the event for the next start; a write
  // under way is finished first. An event that can never be written (it
  // cannot be encoded) is logged and given up at once, so that it never
  // holds back the events behind it.
  void Publish(const Event& event, PublishTurn& turn) const;

 private:
  // One attempt. Without a signed-in account the event is consumed: success
  // without a write.
  Status Publish(const Event& event) const;

  Firebase& fb_;
  const std::string device_id_;
  const std::string language_;
  const Clock& clock_;
  ProgressMeter& progress_;
};

}  // namespace vigla
