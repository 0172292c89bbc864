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
// password, and failed attempts per client address and per network (see
// ClientNetwork). Held in memory only, so a restart ends every session and
// forgets every failure.
class PanelAccess {
 public:
  static constexpr std::chrono::hours kSessionLifetime{12};
  static constexpr std::chrono::minutes kFailureWindow{5};
  static constexpr size_t kMaxFailures = 8;
  // One host takes many addresses of its network (any of an IPv6 /64's);
  // the machine itself is no network of others and is counted by its
  // address only.
  static constexpr size_t kMaxNetworkFailures = 32;

  explicit PanelAccess(const Clock& clock) : clock_(clock) {}

  // A new session token (43 URL-safe characters) valid for 12 hours.
  std::string NewSession() EXCLUDES(mu_);
  bool SessionValid(std::string_view token) EXCLUDES(mu_);

  enum class Refusal {
    kNone,
    kTooManyFailures,  // the address or its network failed too often in the last 5 minutes
  };
  struct Attempt {
    Refusal refusal = Refusal::kNone;
    // No right password or code came from the address yet (as far as the
    // last kTrusted such addresses go).
    bool stranger = true;
    // Failures counted before this attempt, under way ones included.
    size_t address_failures = 0;
    size_t network_failures = 0;
    SteadyTime began{};
  };

  // Begins an attempt from the address. It counts as a failure from this
  // moment, so that attempts sent together cannot all pass the limit before
  // the first of them is judged. Every attempt that began must end with
  // EndAttempt.
  Attempt BeginAttempt(const std::string& address) EXCLUDES(mu_);
  // `failed`: a wrong password or code, or an attempt turned away; otherwise
  // the attempt is not counted.
  void EndAttempt(const std::string& address, SteadyTime began, bool failed) EXCLUDES(mu_);
  // A right password or code came from the address: its attempts go first.
  void Trust(const std::string& address) EXCLUDES(mu_);

  static constexpr size_t kTrusted = 64;

 private:
  using Failures = std::map<std::string, std::vector<SteadyTime>>;
  // The recent failures under the key, the expired ones dropped.
  std::vector<SteadyTime>& RecentLocked(Failures& failures, const std::string& key) REQUIRES(mu_);
  // Drops expired sessions and keys without recent failures, so an agent
  // that runs for months does not grow.
  void PruneLocked() REQUIRES(mu_);

  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, SteadyTime, std::less<>> sessions_ GUARDED_BY(mu_);
  Failures by_address_ GUARDED_BY(mu_);
  Failures by_network_ GUARDED_BY(mu_);
  std::vector<std::string> trusted_ GUARDED_BY(mu_);  // the latest last
  SteadyTime last_prune_ GUARDED_BY(mu_){};
};

}  // namespace vigla
