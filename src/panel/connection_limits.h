#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace vigla {

// Counts the panel's open connections, per client address and in all, and
// the bytes their requests may hold. A browser opens a handful; the caps
// keep hosts on the LAN from holding the descriptors and memory that the
// owner's requests then lack. When every slot is taken, a new connection
// takes the place of the oldest one that waits for a request without a
// session, from the address that holds the most: a host that opens
// connections and says nothing cannot keep the owner out.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  static constexpr size_t kPerAddress = 64;
  static constexpr size_t kTotal = 512;
  // What one request header may be, and what each open connection has kept
  // for it whatever it sends.
  static constexpr size_t kHeaderBytes = 16384;
  // All that the open connections may hold at once: their headers' share,
  // and the rest for the bodies being read.
  static constexpr size_t kBudgetBytes = size_t{16} << 20;
  static constexpr size_t kBodyBudgetBytes = kBudgetBytes - kTotal * kHeaderBytes;

  // Held for as long as one connection is open.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> limits, uint64_t id) : limits_(std::move(limits)), id_(id) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // Whether the connection may be closed to make room: while it waits
    // for a request, or reads one without a valid session.
    void SetEvictable(bool evictable);
    // Keeps bytes for the body of the request being read, closing bodies
    // of others as Take closes connections when the budget is short; false
    // when no room can be made. Replaces what the last request kept.
    bool ReserveBody(size_t bytes);
    void ReleaseBody() { ReserveBody(0); }

   private:
    std::shared_ptr<ConnectionLimits> limits_;
    const uint64_t id_;
  };

  // A slot for a new connection from the address, or none when the address
  // has all its slots or no slot can be freed; the connection is then
  // closed at once. `evict` closes the connection when its slot is given to
  // a newer one; it runs on the caller's thread, within a later Take.
  std::unique_ptr<Slot> Take(const std::string& address, std::function<void()> evict) EXCLUDES(mu_);

  size_t Open() const EXCLUDES(mu_);
  // Bytes kept by open connections: headers and bodies.
  size_t HeldBytes() const EXCLUDES(mu_);

 private:
  struct Connection {
    std::string address;
    std::function<void()> evict;
    bool evictable = true;
    size_t body_bytes = 0;
  };

  void Release(uint64_t id) EXCLUDES(mu_);
  // Removes a connection from the counts.
  void ForgetLocked(std::map<uint64_t, Connection>::iterator it) REQUIRES(mu_);
  // The connection to close to make room, or end() when none may go: of
  // those that may, other than `keep` (and holding a body's bytes, if
  // `holding_body`), the oldest of the address that holds the most.
  std::map<uint64_t, Connection>::iterator VictimLocked(uint64_t keep, bool holding_body) REQUIRES(mu_);

  mutable Mutex mu_;
  // Open connections by the order they came in.
  std::map<uint64_t, Connection> connections_ GUARDED_BY(mu_);
  std::map<std::string, size_t> by_address_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  size_t body_bytes_ GUARDED_BY(mu_) = 0;
  size_t peak_ GUARDED_BY(mu_) = 0;  // the most open at once since the memory was last given back
};

}  // namespace vigla
