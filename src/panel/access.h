#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace vigla {

// The panel's memory of who may use it: sessions created by a panel
// password, and failed attempts per client address. Held in memory only, so
// a restart ends every session and forgets every failure.
class PanelAccess {
 public:
  static constexpr std::chrono::hours kSessionLifetime{12};
  static constexpr std::chrono::minutes kFailureWindow{5};
  static constexpr size_t kMaxFailures = 8;

  explicit PanelAccess(const Clock& clock) : clock_(clock) {}

  // A new session token (43 URL-safe characters) valid for 12 hours.
  std::string NewSession() EXCLUDES(mu_);
  bool SessionValid(std::string_view token) EXCLUDES(mu_);

  // Why an attempt at a password or code may not begin.
  enum class Refusal {
    kNone,
    kTooManyFailures,  // 8 or more failures from the address in the last 5 minutes
    kBusy,             // the address has an attempt under way
  };

  // Begins an attempt from the address. It counts as a failure from this
  // moment, so that attempts sent together cannot all pass the limit before
  // the first of them is judged, and an address has one attempt under way
  // at a time. Every attempt that began must end with EndAttempt.
  Refusal BeginAttempt(const std::string& address) EXCLUDES(mu_);
  // `failed`: a wrong password or code; otherwise the attempt is not counted.
  void EndAttempt(const std::string& address, bool failed) EXCLUDES(mu_);

 private:
  // Drops expired sessions and addresses without recent failures, so an
  // agent that runs for months does not grow.
  void PruneLocked() REQUIRES(mu_);

  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, SteadyTime, std::less<>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<SteadyTime>> attempts_ GUARDED_BY(mu_);
  // The addresses with an attempt under way, and when it began.
  std::map<std::string, SteadyTime> under_way_ GUARDED_BY(mu_);
  SteadyTime last_prune_ GUARDED_BY(mu_){};
};

}  // namespace vigla
