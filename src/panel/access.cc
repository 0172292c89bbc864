#include "panel/access.h"

#include <algorithm>

#include "base/base64.h"
#include "base/random.h"

namespace vigla {

std::string PanelAccess::NewSession() {
  std::string token = Base64UrlEncode(RandomBytes(32));
  MutexLock lock(mu_);
  PruneLocked();
  sessions_[token] = clock_.Now() + kSessionLifetime;
  return token;
}

bool PanelAccess::SessionValid(std::string_view token) {
  MutexLock lock(mu_);
  PruneLocked();
  auto it = sessions_.find(token);
  return it != sessions_.end() && clock_.Now() < it->second;
}

PanelAccess::Refusal PanelAccess::BeginAttempt(const std::string& address) {
  MutexLock lock(mu_);
  PruneLocked();
  const SteadyTime now = clock_.Now();
  std::vector<SteadyTime>& failures = attempts_[address];
  std::erase_if(failures, [&](SteadyTime t) { return now - t >= kFailureWindow; });
  if (failures.size() >= kMaxFailures) return Refusal::kTooManyFailures;
  if (!under_way_.emplace(address, now).second) return Refusal::kBusy;
  failures.push_back(now);
  return Refusal::kNone;
}

void PanelAccess::EndAttempt(const std::string& address, bool failed) {
  MutexLock lock(mu_);
  auto began = under_way_.find(address);
  if (began == under_way_.end()) return;
  if (!failed) {
    if (auto failures = attempts_.find(address); failures != attempts_.end()) {
      std::vector<SteadyTime>& times = failures->second;
      if (auto it = std::find(times.begin(), times.end(), began->second); it != times.end()) times.erase(it);
    }
  }
  under_way_.erase(began);
}

void PanelAccess::PruneLocked() {
  const SteadyTime now = clock_.Now();
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(attempts_,
                [&](const auto& entry) { return entry.second.empty() || now - entry.second.back() >= kFailureWindow; });
}

}  // namespace vigla
