#include "panel/access.h"

#include <algorithm>

#include "base/base64.h"
#include "base/random.h"
#include "panel/client_network.h"

namespace vigla {
namespace {

// Removes one failure recorded at `began`, if the list still holds it.
void Forget(std::vector<SteadyTime>& failures, SteadyTime began) {
  if (auto it = std::find(failures.begin(), failures.end(), began); it != failures.end()) failures.erase(it);
}

}  // namespace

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

std::vector<SteadyTime>& PanelAccess::RecentLocked(Failures& failures, const std::string& key) {
  const SteadyTime now = clock_.Now();
  std::vector<SteadyTime>& recent = failures[key];
  std::erase_if(recent, [&](SteadyTime t) { return now - t >= kFailureWindow; });
  return recent;
}

PanelAccess::Attempt PanelAccess::BeginAttempt(const std::string& address) {
  MutexLock lock(mu_);
  PruneLocked();
  Attempt attempt;
  attempt.began = clock_.Now();
  attempt.stranger = std::find(trusted_.begin(), trusted_.end(), address) == trusted_.end();
  std::vector<SteadyTime>& from_address = RecentLocked(by_address_, address);
  attempt.address_failures = from_address.size();
  std::vector<SteadyTime>* from_network = nullptr;
  if (!IsMachineItself(address)) {
    from_network = &RecentLocked(by_network_, ClientNetwork(address));
    attempt.network_failures = from_network->size();
  }
  if (attempt.address_failures >= kMaxFailures || attempt.network_failures >= kMaxNetworkFailures) {
    attempt.refusal = Refusal::kTooManyFailures;
    return attempt;
  }
  from_address.push_back(attempt.began);
  if (from_network != nullptr) from_network->push_back(attempt.began);
  return attempt;
}

void PanelAccess::EndAttempt(const std::string& address, SteadyTime began, bool failed) {
  if (failed) return;
  MutexLock lock(mu_);
  if (auto it = by_address_.find(address); it != by_address_.end()) Forget(it->second, began);
  if (IsMachineItself(address)) return;
  if (auto it = by_network_.find(ClientNetwork(address)); it != by_network_.end()) Forget(it->second, began);
}

void PanelAccess::Trust(const std::string& address) {
  MutexLock lock(mu_);
  std::erase(trusted_, address);
  if (trusted_.size() >= kTrusted) trusted_.erase(trusted_.begin());
  trusted_.push_back(address);
}

void PanelAccess::PruneLocked() {
  const SteadyTime now = clock_.Now();
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second <= now; });
  auto stale = [&](const auto& entry) { return entry.second.empty() || now - entry.second.back() >= kFailureWindow; };
  std::erase_if(by_address_, stale);
  std::erase_if(by_network_, stale);
}

}  // namespace vigla
