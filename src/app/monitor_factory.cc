/*
 * Builds the function that makes a monitor for a printer, choosing the class by the printer's
 * kind. That function holds references to the hub, settings, worker pool and clock, which must
 * outlive it, and copies of the executor and stop token.
 */
#include "app/monitor_factory.h"

#include "base/num.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/creality/creality_monitor.h"

namespace vigla {
namespace {

// Seconds from the settings as whole nanoseconds, the fraction dropped.
std::chrono::nanoseconds Nanoseconds(double seconds) { return std::chrono::nanoseconds(IntegerPart(seconds * 1e9)); }

}  // namespace

MonitorFactory NewMonitorFactory(EventHub& hub, Settings& settings, asio::any_io_executor loop, WorkerPool& job_files,
                                 std::stop_token stop, const Clock& clock) {
  return [&hub, &settings, loop, &job_files, stop, &clock](const PrinterInfo& printer) -> std::shared_ptr<Monitor> {
    if (printer.kind == kKindCreality) {
      // Read when a monitor is made, not when the factory is; an interval of 2.5 becomes
      // 2500000000 ns.
      const SettingsValues values = settings.Get();
      return std::make_shared<CrealityMonitor>(printer, hub, Nanoseconds(values.poll_active_seconds),
                                               Nanoseconds(values.poll_idle_seconds), loop, clock);
    }
    BambuEnvironment env(loop, clock, job_files);
    env.ftps.clock = &clock;
    env.ftps.stop = stop;
    return BambuMonitor::Create(printer, hub, std::move(env));
  };
}

}  // namespace vigla
