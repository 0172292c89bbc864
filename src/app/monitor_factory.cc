#include "app/monitor_factory.h"

#include "base/num.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/creality/creality_monitor.h"

namespace vigla {
namespace {

// Seconds from the settings as whole nanoseconds, the fraction dropped.
std::chrono::nanoseconds Nanoseconds(double seconds) {
  return std::chrono::nanoseconds(IntegerPart(seconds * 1e9));
}

}  // namespace

MonitorFactory NewMonitorFactory(EventHub& hub, Settings& settings, asio::any_io_executor loop,
                                 WorkerPool& workers, const Clock& clock) {
  return [&hub, &settings, loop, &workers, &clock](const PrinterInfo& printer) -> std::shared_ptr<Monitor> {
    if (printer.Kind == kKindCreality) {
      const SettingsValues values = settings.Get();
      return std::make_shared<CrealityMonitor>(printer, hub, Nanoseconds(values.PollActiveSeconds),
                                               Nanoseconds(values.PollIdleSeconds), loop, clock);
    }
    return BambuMonitor::Create(printer, hub, BambuEnvironment{loop, clock, workers});
  };
}

}  // namespace vigla
