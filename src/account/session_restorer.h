#pragma once

#include <chrono>
#include <thread>

#include "account/firebase.h"
#include "base/clock.h"

namespace vigla {

// Brings a stored session back after a start that could not check it (no
// connection, the service failing): tries Restore again after 5 s, then
// after waits that double up to 10 minutes, until it succeeds, the service
// rejects the token for good, or the session is settled otherwise (a sign-in
// or sign-out in the meantime). The retries run on a thread of their own,
// which sleeps on `clock` between attempts. A session brought back is
// announced by the account client (Firebase::OnSessionBack), as it is when
// it comes back by another path.
class SessionRestorer {
 public:
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::minutes kLongestWait{10};

  // `fb` and `clock` must outlive the restorer.
  SessionRestorer(Firebase& fb, const Clock& clock) : fb_(fb), clock_(clock) {}
  ~SessionRestorer() { Stop(); }
  SessionRestorer(const SessionRestorer&) = delete;
  SessionRestorer& operator=(const SessionRestorer&) = delete;

  // Starts retrying when the account is signed out and a session is still
  // stored; does nothing otherwise. Call once, after the first Restore.
  void RetryWhileKept();
  // Stops the retries: a wait ends at once, an attempt under way is
  // finished first.
  void Stop();

 private:
  void Run(std::stop_token stop);

  Firebase& fb_;
  const Clock& clock_;
  // Last, so that it stops before the members it uses go.
  std::jthread thread_;
};

}  // namespace vigla
