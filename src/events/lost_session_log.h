#pragma once

#include <string>

#include "base/mutex.h"

namespace vigla {

// The one log line for a user whose waiting events and live jobs are given
// up because that user's session is gone (signed out, or another user
// signed in), whichever of the publisher and the live-job writer finds it
// first. Safe from any thread.
class LostSessionLog {
 public:
  // Logs the line unless it was logged for this user last.
  void GivenUp(const std::string& user_id) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string last_user_ GUARDED_BY(mu_);
};

}  // namespace vigla
