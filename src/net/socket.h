#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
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

  int Get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// Opens a non-blocking TCP connection to host:port, trying each address the
// host resolves to until one answers, the deadline on the clock passes or a
// stop is requested. Host names are resolved by the system resolver, which
// neither bounds; printers are normally given by address.
Result<UniqueFd> DialTcp(const std::string& host, uint16_t port, const Clock& clock, SteadyTime deadline,
                         const std::stop_token& stop = {});

// Waits until the socket is ready for the poll events (POLLIN, POLLOUT), the
// deadline on the clock passes (kTimeout) or a stop is requested
// (kCancelled). Both are noticed within kWaitCheckInterval: neither a stop
// nor a test's clock moving wakes the poll. SteadyTime::max() waits without
// end.
inline constexpr std::chrono::milliseconds kWaitCheckInterval{200};
Status WaitForSocket(int fd, short events, const Clock& clock, SteadyTime deadline, const std::stop_token& stop = {});

}  // namespace vigla
