#include "events/lost_session_log.h"

#include "base/log.h"

namespace vigla {

void LostSessionLog::GivenUp(const std::string& user_id) {
  {
    MutexLock lock(mu_);
    if (last_user_ == user_id) return;
    last_user_ = user_id;
  }
  Logf("Oturumu kapanan hesabın bekleyen olayları ve canlı işleri bırakıldı: başka bir hesaba yazılmaz");
}

}  // namespace vigla
