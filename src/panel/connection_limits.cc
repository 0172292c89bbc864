#include "panel/connection_limits.h"

#include <malloc.h>

namespace vigla {
namespace {

// After more connections at once than a browser opens, the memory goes
// back once they are down to a browser's handful again.
constexpr size_t kTrimAfterPeak = 32;
constexpr size_t kTrimAtOrBelow = 4;

}  // namespace

ConnectionLimits::Slot::~Slot() {
  if (limits_) limits_->Release(address_);
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::Take(const std::string& address) {
  {
    MutexLock lock(mu_);
    size_t& from_address = by_address_[address];
    if (total_ >= kTotal || from_address >= kPerAddress) {
      if (from_address == 0) by_address_.erase(address);
      return nullptr;
    }
    ++from_address;
    ++total_;
    peak_ = std::max(peak_, total_);
  }
  return std::make_unique<Slot>(shared_from_this(), address);
}

size_t ConnectionLimits::Open() const {
  MutexLock lock(mu_);
  return total_;
}

void ConnectionLimits::Release(const std::string& address) {
  bool trim = false;
  {
    MutexLock lock(mu_);
    auto it = by_address_.find(address);
    if (it == by_address_.end()) return;
    if (--it->second == 0) by_address_.erase(it);
    --total_;
    if (total_ <= kTrimAtOrBelow) {
      trim = peak_ >= kTrimAfterPeak;
      peak_ = total_;
    }
  }
  // The buffers of many connections stay in the allocator's free lists
  // after they close.
  if (trim) ::malloc_trim(0);
}

}  // namespace vigla
