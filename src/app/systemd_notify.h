#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vigla {

// Messages to systemd when it runs the agent as a Type=notify service: the
// notify protocol of sd_notify, one datagram per message on the local
// socket that NOTIFY_SOCKET names ("@" first for an abstract name).
class SystemdNotifier {
 public:
  // From the environment: NOTIFY_SOCKET, and WATCHDOG_USEC when
  // WATCHDOG_PID is unset or names this process.
  static SystemdNotifier FromEnvironment();
  SystemdNotifier(std::string socket, std::chrono::microseconds watchdog_timeout)
      : socket_(std::move(socket)), watchdog_timeout_(watchdog_timeout) {}

  // True when systemd started the agent as its service.
  bool Supervised() const { return !socket_.empty(); }
  // How long systemd waits for a sign of life before it restarts the
  // service; zero when it watches for none.
  std::chrono::microseconds WatchdogTimeout() const { return watchdog_timeout_; }
  // Sends one message ("READY=1", "WATCHDOG=1", "STOPPING=1"); does
  // nothing when not supervised.
  Status Notify(std::string_view message) const;

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_timeout_;
};

}  // namespace vigla
