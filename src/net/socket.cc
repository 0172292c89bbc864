#include "net/socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vigla {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status WaitForSocket(int fd, short events, const Clock& clock, SteadyTime deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Error(ErrorCode::kCancelled, "iptal edildi: ajan duruyor");
    int64_t timeout_ms = kWaitCheckInterval.count();
    if (deadline != SteadyTime::max()) {
      auto left = deadline - clock.Now();
      if (left <= std::chrono::nanoseconds::zero()) return Error(ErrorCode::kTimeout, "zaman aşımı");
      timeout_ms = std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), timeout_ms);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout_ms));
    // Errors and hang-ups count as ready: the next read or write reports them.
    if (n > 0) return Status::Ok();
    if (n < 0 && errno != EINTR) return Error(ErrorCode::kNetwork, fmt::format("poll: {}", std::strerror(errno)));
  }
}

namespace {

Result<UniqueFd> ConnectOne(const addrinfo& ai, const Clock& clock, SteadyTime deadline, const std::stop_token& stop) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.Get() < 0) return Error(ErrorCode::kNetwork, std::strerror(errno));
  if (::connect(fd.Get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return Error(ErrorCode::kNetwork, std::strerror(errno));
  if (Status s = WaitForSocket(fd.Get(), POLLOUT, clock, deadline, stop); !s.ok()) return s;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Error(ErrorCode::kNetwork, std::strerror(err));
  return fd;
}

}  // namespace

Result<UniqueFd> DialTcp(const std::string& host, uint16_t port, const Clock& clock, SteadyTime deadline,
                         const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Error(ErrorCode::kNetwork, fmt::format("{} çözümlenemedi: {}", host, ::gai_strerror(rc)));
  }
  Status last = Error(ErrorCode::kNetwork, fmt::format("{} için adres yok", host));
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> fd = ConnectOne(*ai, clock, deadline, stop);
    if (fd) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = fd.error();
    if (last.code() == ErrorCode::kTimeout || last.code() == ErrorCode::kCancelled) break;
  }
  ::freeaddrinfo(list);
  return Error(last.code(), fmt::format("{}:{} bağlanılamadı: {}", host, port, last.message()));
}

}  // namespace vigla
