#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace vigla {

// Counts the panel's open connections, per client address and in all. A
// browser opens a handful; the caps keep a host on the LAN from holding
// descriptors and memory that the owner's requests then lack.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  static constexpr size_t kPerAddress = 64;
  static constexpr size_t kTotal = 512;

  // Held for as long as one connection is open.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> limits, std::string address)
        : limits_(std::move(limits)), address_(std::move(address)) {}
    Slot(Slot&&) = default;
    ~Slot();

   private:
    std::shared_ptr<ConnectionLimits> limits_;
    std::string address_;
  };

  // A slot for a new connection from the address, or none when either cap
  // is reached; the connection is then closed at once.
  std::unique_ptr<Slot> Take(const std::string& address) EXCLUDES(mu_);

  size_t Open() const EXCLUDES(mu_);

 private:
  void Release(const std::string& address) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, size_t> by_address_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
  size_t peak_ GUARDED_BY(mu_) = 0;  // the most open at once since the memory was last given back
};

}  // namespace vigla
