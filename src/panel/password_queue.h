#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/asio.h"
#include "base/mutex.h"

namespace vigla {

// The order in which panel attempts get their password hash computed, one
// at a time: attempts from addresses that gave the right password before go
// first, then the attempt whose address, then whose network, has failed the
// least, and of equals the earliest. An address's attempts thus
// wait behind its own earlier ones, and a crowd of guessing addresses
// cannot keep the owner's first try waiting. A few attempts wait; when one
// more comes, the one that would go last is turned away.
//
// Used from coroutines on the panel's event loop, which one thread runs.
class PasswordQueue {
 public:
  static constexpr size_t kWaiting = 16;

  struct Rank {
    bool stranger = true;
    size_t address_failures = 0;
    size_t network_failures = 0;
    auto operator<=>(const Rank&) const = default;
  };

  // Waits for the attempt's turn: true once it may run (it must then call
  // Leave when done), false when it was turned away.
  asio::awaitable<bool> Enter(Rank rank) EXCLUDES(mu_);
  // Ends the turn of an attempt that Enter let run.
  void Leave() EXCLUDES(mu_);

  // The attempts that wait, for tests and benchmarks.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;  // never expires: Leave and turning away cancel it
    enum class Outcome { kWaiting, kRuns, kTurnedAway } outcome = Outcome::kWaiting;
  };
  using Key = std::pair<Rank, uint64_t>;

  static void Wake(const std::shared_ptr<Waiter>& waiter, Waiter::Outcome outcome);

  mutable Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::map<Key, std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace vigla
