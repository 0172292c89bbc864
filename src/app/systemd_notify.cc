#include "app/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vigla {
namespace {

// A positive decimal number, or zero for anything else.
long long DecimalOrZero(const char* text) {
  if (text == nullptr) return 0;
  long long value = 0;
  const char* end = text + std::strlen(text);
  auto [last, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && last == end && value > 0 ? value : 0;
}

}  // namespace

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::chrono::microseconds watchdog(0);
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid == nullptr || DecimalOrZero(pid) == ::getpid()) {
    watchdog = std::chrono::microseconds(DecimalOrZero(std::getenv("WATCHDOG_USEC")));
  }
  return SystemdNotifier(socket != nullptr ? socket : "", watchdog);
}

Status SystemdNotifier::Notify(std::string_view message) const {
  if (socket_.empty()) return Status::Ok();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof address.sun_path || (socket_[0] != '/' && socket_[0] != '@')) {
    return Error(ErrorCode::kInvalidArgument, "NOTIFY_SOCKET geçersiz: " + socket_);
  }
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(ErrorCode::kIo, std::string("bildirim soketi açılamadı: ") + std::strerror(errno));
  const ssize_t sent =
      ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  if (sent < 0) return Error(ErrorCode::kIo, "systemd'ye bildirilemedi: " + std::string(std::strerror(error)));
  return Status::Ok();
}

}  // namespace vigla
