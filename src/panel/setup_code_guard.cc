#include "panel/setup_code_guard.h"

#include "base/log.h"
#include "panel/client_network.h"
#include "panel/http_util.h"

namespace vigla {

void LogSetupCode(std::string_view code) { Logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", code); }

SetupCodeGuard::Verdict SetupCodeGuard::Judge(const std::string& address, std::string_view code,
                                              std::string_view expected) {
  const bool itself = IsMachineItself(address);
  const std::string network = itself ? address : ClientNetwork(address);
  size_t from_network = 0;
  size_t total = 0;
  {
    MutexLock lock(mu_);
    const SteadyTime now = clock_.Now();
    while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
    if (!itself && recent_.size() >= kBudget) return Verdict::kHeld;
    if (!expected.empty() && ConstantTimeEquals(code, expected)) return Verdict::kRight;
    if (!itself) recent_.push_back(now);
    auto counted = by_network_.find(network);
    if (counted == by_network_.end()) {
      counted = by_network_.emplace(by_network_.size() < kNetworksShown ? network : kOtherNetworks, 0).first;
    }
    from_network = ++counted->second;
    total = ++total_;
  }
  Logf("Hatalı kurulum kodu: %s ağından (bu ağdan %d, toplam %d)", network, from_network, total);
  return Verdict::kWrong;
}

std::map<std::string, size_t> SetupCodeGuard::WrongByNetwork() const {
  MutexLock lock(mu_);
  return by_network_;
}

}  // namespace vigla
