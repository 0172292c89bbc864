// A Bambu printer's reports, one per line, handed to a fresh monitor through
// its report subscription's handler, as the MQTT client hands them: merge,
// detection, events and live jobs. Job files are looked for where nothing
// answers, so the figures stay unknown.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string_view>

#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/testing/child_process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "monitors/bambu/bambu_monitor.h"

namespace {

using namespace vigla;

struct Fixture {
  Fixture() { SetupLog(paths.log); }

  // Every job-file fetch of the input has ended when this returns.
  void WaitForWorkers() {
    std::promise<void> done;
    workers.Post([&] { done.set_value(); });
    done.get_future().wait();
  }

  TempDir dir;
  const DataPaths paths{dir.Path()};
  FakeClock clock;
  asio::io_context loop;  // never run: the monitor is not started
  WorkerPool workers{1};
  const uint16_t closed_port = static_cast<uint16_t>(FreeLoopbackPort());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture& f = *new Fixture;
  std::string_view reports(reinterpret_cast<const char*>(data), size);
  {
    EventHub hub(
        nullptr, f.clock, [](const Event&, std::stop_token) {},
        EventHubOptions{.write_live_job = [](LiveJob, LiveJobDone) {}});
    BambuEnvironment env(f.loop.get_executor(), f.clock, f.workers, f.paths);
    env.ftps.port = f.closed_port;
    auto monitor = BambuMonitor::Create(
        PrinterInfo{"printer-1", "Atölye P1S", "bambu", "127.0.0.1", "12345678", "01P00A123456789"}, hub, env);
    while (!reports.empty()) {
      const size_t lf = reports.find('\n');
      monitor->OnMessage(reports.substr(0, lf));
      reports.remove_prefix(lf == std::string_view::npos ? reports.size() : lf + 1);
      f.clock.Advance(std::chrono::seconds(1));
    }
    (void)monitor->Summary();
    f.WaitForWorkers();
    hub.Stop();
  }
  return 0;
}
