#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/status.h"

namespace vigla {

// Owns a file descriptor and closes it at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// Opens a non-blocking TCP connection to host:port, trying each address the
// host resolves to until one answers or the deadline passes. Host names are
// resolved by the system resolver, which the deadline does not bound; printers
// are normally given by address.
Result<UniqueFd> DialTcp(const std::string& host, uint16_t port, SteadyTime deadline);

// Waits until the socket is ready for the poll events (POLLIN, POLLOUT) or
// the deadline passes (a kTimeout error). SteadyTime::max() waits without end.
Status WaitForSocket(int fd, short events, SteadyTime deadline);

}  // namespace vigla
