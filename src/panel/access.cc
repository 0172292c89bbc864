#include "panel/access.h"

#include "base/base64.h"
#include "base/random.h"

namespace vigla {

std::string PanelAccess::NewSession() {
  std::string token = Base64UrlEncode(RandomBytes(32));
  MutexLock lock(mu_);
  pruneLocked();
  sessions_[token] = clock_.Now() + kSessionLifetime;
  return token;
}

bool PanelAccess::SessionValid(std::string_view token) {
  MutexLock lock(mu_);
  pruneLocked();
  auto it = sessions_.find(token);
  return it != sessions_.end() && clock_.Now() < it->second;
}

bool PanelAccess::rateLimited(const std::string& address) {
  MutexLock lock(mu_);
  pruneLocked();
  const SteadyTime now = clock_.Now();
  std::vector<SteadyTime>& failures = attempts_[address];
  std::vector<SteadyTime> kept;
  for (SteadyTime t : failures) {
    if (now - t < kFailureWindow) kept.push_back(t);
  }
  failures = std::move(kept);
  return failures.size() >= kMaxFailures;
}

void PanelAccess::fail(const std::string& address) {
  MutexLock lock(mu_);
  attempts_[address].push_back(clock_.Now());
}

void PanelAccess::pruneLocked() {
  const SteadyTime now = clock_.Now();
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(attempts_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= kFailureWindow;
  });
}

}  // namespace vigla
