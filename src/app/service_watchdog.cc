#include "app/service_watchdog.h"

#include "base/log.h"
#include "base/timer.h"

namespace vigla {

void ProgressChecks::Add(std::string name, const ProgressMeter& meter, std::chrono::nanoseconds limit) {
  checks_.push_back({std::move(name), &meter, limit});
}

std::string ProgressChecks::Stalled() const {
  for (const Check& check : checks_) {
    if (check.meter->BusyFor() > check.limit) return check.name;
  }
  return "";
}

asio::awaitable<void> KeepWatchdog(const SystemdNotifier& notifier, const ProgressChecks& checks, const Clock& clock) {
  if (notifier.WatchdogTimeout() <= std::chrono::microseconds(0)) co_return;
  Timer timer(co_await asio::this_coro::executor, clock);
  std::string reported_stall;     // a stall is logged once
  bool reported_failure = false;  // so is a failing ping, until one gets through
  do {
    const std::string stalled = checks.Stalled();
    if (!stalled.empty() && stalled != reported_stall) {
      Logf("%s ilerlemiyor; servis bekçisine bildirim durdu, systemd ajanı yeniden başlatacak", stalled);
    }
    reported_stall = stalled;
    if (stalled.empty()) {
      Status sent = notifier.Notify("WATCHDOG=1");
      if (!sent.ok() && !reported_failure) Logf("Servis bekçisine bildirilemedi: %s", sent.message());
      reported_failure = !sent.ok();
    }
  } while (co_await timer.Wait(notifier.WatchdogTimeout() / 2));
}

}  // namespace vigla
