#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/systemd_notify.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/progress_meter.h"

namespace vigla {

// The workers whose progress the watchdog's pings vouch for beside the
// loop's own (the pings come from the loop, so a stuck loop sends none).
// Each is a ProgressMeter with the longest a piece of its work may take;
// a worker that has another kind of sign of life is added the same way.
class ProgressChecks {
 public:
  // `meter` must outlive the checks.
  void Add(std::string name, const ProgressMeter& meter, std::chrono::nanoseconds limit);
  // The name of the first worker busy for longer than its limit; empty
  // while all are well.
  std::string Stalled() const;

 private:
  struct Check {
    std::string name;
    const ProgressMeter* meter;
    std::chrono::nanoseconds limit;
  };
  std::vector<Check> checks_;
};

// Runs on the loop for as long as the loop does: pings systemd's watchdog
// at half its timeout while every check is well. A stalled worker is
// logged once and the pings stop, so that systemd restarts the agent; they
// start again should the worker move on before that. Returns at once when
// systemd watches for no sign of life.
asio::awaitable<void> KeepWatchdog(const SystemdNotifier& notifier, const ProgressChecks& checks, const Clock& clock);

}  // namespace vigla
