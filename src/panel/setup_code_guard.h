#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace vigla {

// Logs the setup code as the agent does at start, which is how a user who
// runs the agent without the installer learns it.
void LogSetupCode(std::string_view code);

// Judges setup codes against one budget for every address together: the
// limits per address and per network alone let many addresses try the
// whole six-digit space in minutes. While kBudget wrong codes lie within the
// last kWindow, codes are not judged at all, except from the machine itself
// (or a tunnel to it), so that the owner can always finish the setup there.
// The code stays what the installer printed; the wrong ones are counted per
// network for the log and the setup view.
class SetupCodeGuard {
 public:
  static constexpr size_t kBudget = 20;
  static constexpr std::chrono::minutes kWindow{10};
  // Networks told apart in the count; the wrong codes of any further ones
  // are counted together under kOtherNetworks.
  static constexpr size_t kNetworksShown = 32;
  static constexpr const char* kOtherNetworks = "diğer";

  explicit SetupCodeGuard(const Clock& clock) : clock_(clock) {}

  enum class Verdict { kRight, kWrong, kHeld };
  // Compares `code` from the address with `expected` (in time that depends
  // only on their lengths); an empty `expected` matches nothing.
  Verdict Judge(const std::string& address, std::string_view code, std::string_view expected) EXCLUDES(mu_);

  // Wrong codes per network since the agent started.
  std::map<std::string, size_t> WrongByNetwork() const EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  // When the wrong codes within the window came, the machine's own left out.
  std::deque<SteadyTime> recent_ GUARDED_BY(mu_);
  std::map<std::string, size_t> by_network_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace vigla
