#include "panel/connection_limits.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vigla {
namespace {

// After more connections at once than a browser opens, the memory goes
// back once they are down to a browser's handful again.
constexpr size_t kTrimAfterPeak = 32;
constexpr size_t kTrimAtOrBelow = 4;

}  // namespace

ConnectionLimits::Slot::~Slot() { limits_->Release(id_); }

void ConnectionLimits::Slot::SetEvictable(bool evictable) {
  MutexLock lock(limits_->mu_);
  auto it = limits_->connections_.find(id_);
  if (it != limits_->connections_.end()) it->second.evictable = evictable;
}

bool ConnectionLimits::Slot::ReserveBody(size_t bytes) {
  std::vector<std::function<void()>> evicted;
  bool reserved = false;
  {
    MutexLock lock(limits_->mu_);
    auto self = limits_->connections_.find(id_);
    if (self == limits_->connections_.end()) return bytes == 0;
    size_t& held = self->second.body_bytes;
    // Room is made as for a new connection: from the bodies of those that
    // hold the most, so that slow bodies cannot keep the owner's out.
    for (;;) {
      const size_t others = limits_->body_bytes_ - held;
      if (bytes <= kBodyBudgetBytes - others) {
        limits_->body_bytes_ = others + bytes;
        held = bytes;
        reserved = true;
        break;
      }
      auto victim = limits_->VictimLocked(id_, /*holding_body=*/true);
      if (victim == limits_->connections_.end()) break;
      evicted.push_back(std::move(victim->second.evict));
      limits_->ForgetLocked(victim);
    }
  }
  for (auto& evict : evicted) {
    if (evict) evict();
  }
  return reserved;
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::Take(const std::string& address,
                                                               std::function<void()> evict) {
  std::function<void()> evicted;
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    auto from_address = by_address_.find(address);
    if (from_address != by_address_.end() && from_address->second >= kPerAddress) return nullptr;
    if (connections_.size() >= kTotal) {
      auto victim = VictimLocked(/*keep=*/UINT64_MAX, /*holding_body=*/false);
      if (victim == connections_.end()) return nullptr;
      evicted = std::move(victim->second.evict);
      ForgetLocked(victim);
    }
    id = next_id_++;
    connections_.emplace(id, Connection{address, std::move(evict)});
    ++by_address_[address];
    peak_ = std::max(peak_, connections_.size());
  }
  // Outside the lock: closing the connection ends its work, which gives
  // nothing back here any more.
  if (evicted) evicted();
  return std::make_unique<Slot>(shared_from_this(), id);
}

std::map<uint64_t, ConnectionLimits::Connection>::iterator ConnectionLimits::VictimLocked(uint64_t keep,
                                                                                          bool holding_body) {
  auto victim = connections_.end();
  size_t victim_share = 0;
  // By age, so that of equal shares the oldest goes.
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (!it->second.evictable || it->first == keep || (holding_body && it->second.body_bytes == 0)) continue;
    const size_t share = by_address_[it->second.address];
    if (share > victim_share) {
      victim = it;
      victim_share = share;
    }
  }
  return victim;
}

void ConnectionLimits::ForgetLocked(std::map<uint64_t, Connection>::iterator it) {
  auto from_address = by_address_.find(it->second.address);
  if (--from_address->second == 0) by_address_.erase(from_address);
  body_bytes_ -= it->second.body_bytes;
  connections_.erase(it);
}

size_t ConnectionLimits::Open() const {
  MutexLock lock(mu_);
  return connections_.size();
}

size_t ConnectionLimits::HeldBytes() const {
  MutexLock lock(mu_);
  return connections_.size() * kHeaderBytes + body_bytes_;
}

void ConnectionLimits::Release(uint64_t id) {
  bool trim = false;
  {
    MutexLock lock(mu_);
    auto it = connections_.find(id);
    // An evicted connection was forgotten when its place was given away.
    if (it != connections_.end()) ForgetLocked(it);
    if (connections_.size() <= kTrimAtOrBelow) {
      trim = peak_ >= kTrimAfterPeak;
      peak_ = connections_.size();
    }
  }
  // The buffers of many connections stay in the allocator's free lists
  // after they close.
  if (trim) ::malloc_trim(0);
}

}  // namespace vigla
