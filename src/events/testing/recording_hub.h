#pragma once

#include <condition_variable>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "events/event_hub.h"

namespace vigla {

// The event hub of a monitor's tests: it keeps its state in the database at
// `database_path`, publishes nowhere and records every live-job snapshot
// written, so that the tests read what a monitor reported.
class RecordingHub {
 public:
  RecordingHub(const std::string& database_path, const Clock& clock)
      : hub_(
            Store::Open(database_path, clock.WallNow()).value(), clock, [](const Event&, std::stop_token) {},
            EventHubOptions{.write_live_job = [this](LiveJob live, const LiveJobDone&) {
              MutexLock lock(mu_);
              if (hold_next_) {
                hold_next_ = false;
                holding_ = true;
                released_.wait(mu_, [this]() REQUIRES(mu_) { return !holding_; });
              }
              live_jobs_.emplace_back(std::move(live.printer_id), std::move(live.job));
            }}) {}

  EventHub& Hub() { return hub_; }

  // The accepted events, oldest first.
  std::vector<Event> Events() const {
    std::vector<Event> recent = hub_.Recent();
    return {recent.rbegin(), recent.rend()};
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const Event& e : Events()) types.push_back(e.type);
    return types;
  }
  // The snapshots written, by printer document id, in order.
  std::vector<std::pair<std::string, JsonObject>> LiveJobs() const {
    MutexLock lock(mu_);
    return live_jobs_;
  }

  // Holds the next snapshot on its way in, as a writer slow to take it
  // would: whoever hands it over waits until ReleaseLiveJob, and it is
  // recorded then.
  void HoldNextLiveJob() {
    MutexLock lock(mu_);
    hold_next_ = true;
  }
  bool HoldingLiveJob() const {
    MutexLock lock(mu_);
    return holding_;
  }
  // Lets the held snapshot in, or drops a hold that none came to.
  void ReleaseLiveJob() {
    MutexLock lock(mu_);
    hold_next_ = false;
    holding_ = false;
    released_.notify_all();
  }

 private:
  // Before the hub: its writes of live jobs land here until it is gone.
  mutable Mutex mu_;
  std::condition_variable_any released_;
  std::vector<std::pair<std::string, JsonObject>> live_jobs_ GUARDED_BY(mu_);
  bool hold_next_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = false;
  EventHub hub_;
};

}  // namespace vigla
