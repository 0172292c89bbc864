// A Creality printer's messages, one per line, sent as text frames by the
// printer simulator to a fresh monitor over a real WebSocket on loopback,
// after the printer's own first state and the answers to the first poll.
// A heart-beat ends the input: once the monitor answers it, every message
// before it was handled.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/event_loop.h"
#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "creality_sim/printer_sim.h"
#include "events/event_hub.h"
#include "monitors/creality/creality_monitor.h"

namespace {

using namespace vigla;
using namespace std::chrono_literals;

struct Fixture {
  Fixture() { SetupLog(dir.File("vigla.log")); }

  TempDir dir;
  FakeClock clock;
  EventLoop loop{1};
};

// Polls until the condition holds; a monitor that never gets there is a
// hang, which the fuzzer's time-out reports.
template <typename Condition>
void WaitFor(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(100us);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture& f = *new Fixture;
  std::string_view messages(reinterpret_cast<const char*>(data), size);
  {
    EventHub hub(
        nullptr, f.clock, [](const Event&, std::stop_token) {},
        EventHubOptions{.write_live_job = [](LiveJob, LiveJobDone) {}});
    Result<std::shared_ptr<sim::CrealityPrinterSim>> printer = sim::CrealityPrinterSim::Start(f.loop.Executor(), {});
    if (!printer) std::abort();
    PrinterInfo info;
    info.id = "printer-1";
    info.name = "K1C Atölye";
    info.kind = "creality";
    info.ip = "127.0.0.1";
    info.serial = "CR0001";
    auto monitor = std::make_shared<CrealityMonitor>(info, hub, 2s, 15s, f.loop.Executor(), f.clock,
                                                     (*printer)->Endpoint().port());
    monitor->Start();
    WaitFor([&] { return (*printer)->GetObserved().requests.size() >= 3; });
    while (!messages.empty()) {
      const size_t lf = messages.find('\n');
      (*printer)->SendText(std::string(messages.substr(0, lf)));
      messages.remove_prefix(lf == std::string_view::npos ? messages.size() : lf + 1);
    }
    (*printer)->SendHeartBeat();
    // A frame the WebSocket refuses ends the connection instead.
    WaitFor([&] {
      const sim::CrealityPrinterSim::Observed seen = (*printer)->GetObserved();
      return seen.heart_beat_replies > 0 || seen.open_connections == 0;
    });
    (void)monitor->Summary();
    monitor->Stop();
    (*printer)->Stop();
    // The monitor's tasks end and let go of it before the hub goes.
    std::weak_ptr<CrealityMonitor> gone = monitor;
    monitor.reset();
    WaitFor([&] { return gone.expired(); });
    hub.Stop();
  }
  return 0;
}
