#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/settings.h"

namespace vigla {

// Logs the setup code as the agent does at start, which is how a user who
// runs the agent without the installer learns it.
void LogSetupCode(std::string_view code);

// Counts wrong setup codes against the code in force, from every address
// together: the limit per address alone lets many addresses try the whole
// six-digit space in minutes. After kMaxWrongCodes the code is replaced by a
// new one and the count starts again with it.
class SetupCodeGuard {
 public:
  static constexpr int kMaxWrongCodes = 20;

  explicit SetupCodeGuard(Settings& settings) : settings_(settings) {}

  // One wrong code was given while `code_in_force` was the setup code. True
  // when that made the guard replace the code in the settings (and log the
  // new one); the caller then saves the settings.
  bool WrongCode(const std::string& code_in_force) EXCLUDES(mu_);

 private:
  Settings& settings_;
  Mutex mu_;
  std::string counted_code_ GUARDED_BY(mu_);
  int wrong_ GUARDED_BY(mu_) = 0;
};

}  // namespace vigla
