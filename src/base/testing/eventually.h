#pragma once

#include <chrono>
#include <thread>

namespace vigla {

// Waits in real time until something that other threads do becomes true;
// false when it has not after `within`, which is generous by default: a
// sanitizer build on a busy two-core machine can be very slow, and the wait
// ends as soon as the condition holds. For tests of work that runs on the
// event loop or on a server beside the test.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(60)) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vigla
