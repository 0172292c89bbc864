#include "panel/setup_code_guard.h"

#include "base/log.h"

namespace vigla {

void LogSetupCode(std::string_view code) { Logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", code); }

bool SetupCodeGuard::WrongCode(const std::string& code_in_force) {
  if (code_in_force.empty()) return false;
  {
    MutexLock lock(mu_);
    if (counted_code_ != code_in_force) {
      counted_code_ = code_in_force;
      wrong_ = 0;
    }
    if (++wrong_ < kMaxWrongCodes) return false;
    wrong_ = 0;
  }
  // Outside the guard's lock: the settings take their own.
  const std::string fresh = NewSetupCode();
  bool replaced = false;
  settings_.Update([&](SettingsValues& v) {
    // The password may have been set, or the code replaced, meanwhile.
    if (v.setup_code != code_in_force) return;
    v.setup_code = fresh;
    replaced = true;
  });
  if (replaced) LogSetupCode(fresh);
  return replaced;
}

}  // namespace vigla
