#include "account/session_restorer.h"

#include <algorithm>

namespace vigla {

void SessionRestorer::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SessionRestorer::RetryWhileKept() {
  if (fb_.SignedIn() || !fb_.HasStoredSession()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void SessionRestorer::Run(std::stop_token stop) {
  std::chrono::seconds wait = kFirstWait;
  while (SleepFor(clock_, wait, stop)) {
    // A sign-in made meanwhile has loaded its own account; a sign-out or a
    // rejected token leaves nothing to restore.
    if (fb_.SignedIn() || !fb_.HasStoredSession()) return;
    if (fb_.Restore()) return;
    // The service rejected the token for good: Restore deleted it.
    if (!fb_.HasStoredSession()) return;
    wait = std::min<std::chrono::seconds>(wait * 2, kLongestWait);
  }
}

}  // namespace vigla
