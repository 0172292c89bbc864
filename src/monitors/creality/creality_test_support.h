#pragma once

// A Creality monitor watching a simulated printer over a real WebSocket on
// loopback, with the event hub it reports to, on an event loop of two threads and
// a fake clock that only the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/event_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "creality_sim/job_script.h"
#include "creality_sim/printer_sim.h"
#include "events/event_hub.h"
#include "events/testing/recording_hub.h"
#include "monitors/creality/creality_monitor.h"

namespace vigla::testing {

using namespace std::chrono_literals;

// The job most tests print, as the K1's storage names its file.
inline constexpr char kJobPath[] = "/usr/data/printer_data/gcodes/Body14_PLA_25m52s.gcode";

inline PrinterInfo K1C(std::string serial = "CR0001") {
  PrinterInfo p;
  p.id = "printer-" + serial;
  p.name = "K1C Atölye";
  p.kind = "creality";
  p.ip = "127.0.0.1";
  p.serial = std::move(serial);
  return p;
}

class CrealityTest : public ::testing::Test {
 protected:
  // A simulated printer and the monitor that watches it.
  struct Pair {
    std::shared_ptr<sim::CrealityPrinterSim> printer;
    std::shared_ptr<CrealityMonitor> monitor;
  };

  static constexpr std::chrono::seconds kActive{2};
  static constexpr std::chrono::seconds kIdle{15};

  void SetUp() override { SetupLog(dir_.File("vigla.log")); }

  void TearDown() override {
    for (const auto& monitor : monitors_) monitor->Stop();
    for (const auto& printer : printers_) printer->Stop();
    // The monitors' tasks end and let go of them.
    for (const auto& monitor : monitors_) {
      EXPECT_TRUE(Eventually([&] { return monitor.use_count() == 1; })) << "a monitor task is still running";
    }
  }

  std::shared_ptr<sim::CrealityPrinterSim> StartPrinter(sim::CrealityPrinterSim::Options options = {}) {
    Result<std::shared_ptr<sim::CrealityPrinterSim>> printer =
        sim::CrealityPrinterSim::Start(loop_.Executor(), std::move(options));
    if (!printer) {
      ADD_FAILURE() << "the printer simulator does not start: " << printer.error().message();
      return nullptr;
    }
    printers_.push_back(*printer);
    return *printer;
  }

  std::shared_ptr<CrealityMonitor> StartMonitor(PrinterInfo info, uint16_t port) {
    auto monitor = std::make_shared<CrealityMonitor>(std::move(info), hub_.Hub(), poll_active_, poll_idle_,
                                                     loop_.Executor(), clock_, port);
    monitors_.push_back(monitor);
    monitor->Start();
    return monitor;
  }

  // A printer, set up by `prepare` before anyone connects, and its monitor
  // once the first poll cycle has been answered.
  Pair Connected(PrinterInfo info = K1C(), const std::function<void(sim::CrealityPrinterSim&)>& prepare = nullptr) {
    Pair pair;
    pair.printer = StartPrinter();
    if (pair.printer == nullptr) return pair;
    if (prepare) prepare(*pair.printer);
    pair.monitor = StartMonitor(std::move(info), pair.printer->Endpoint().port());
    EXPECT_TRUE(Eventually([&] { return pair.printer->GetObserved().requests.size() >= 3; }));
    // The answers to those requests have arrived once the poll waits and a
    // marker pushed after them is seen.
    Settle(pair);
    return pair;
  }

  // Pushes a change and waits until the monitor has handled it.
  void Push(Pair& pair, JsonObject delta, sim::Wire wire = {}) {
    pair.printer->Push(std::move(delta), wire);
    Settle(pair);
  }
  // Waits until the monitor has handled everything the printer sent so far:
  // a heart-beat goes out behind it, and its answer comes back only once the
  // monitor has read (and handled) all that came before.
  void Settle(Pair& pair) {
    const int replies = pair.printer->GetObserved().heart_beat_replies;
    pair.printer->SendHeartBeat();
    ASSERT_TRUE(Eventually([&] { return pair.printer->GetObserved().heart_beat_replies > replies; }))
        << "the monitor does not answer heart-beats";
  }

  // The events the hub accepted, oldest first.
  std::vector<Event> Events() const { return hub_.Events(); }
  std::vector<std::pair<std::string, JsonObject>> LiveJobs() const { return hub_.LiveJobs(); }

  int LogLines(const std::string& text) {
    const std::string log = ReadFile(dir_.File("vigla.log")).value_or(std::string());
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // Waits until the monitor's next wait on the clock ends `after` from now.
  bool NextWaitIs(std::chrono::nanoseconds after) {
    return Eventually([&] { return clock_.NextAlarm() == clock_.Now() + after; });
  }

  // The monitors' poll intervals; a test that moves the clock a long way
  // without wanting the printer asked makes them long.
  std::chrono::nanoseconds poll_active_ = kActive;
  std::chrono::nanoseconds poll_idle_ = kIdle;

  TempDir dir_;
  FakeClock clock_;
  RecordingHub hub_{dir_.File("vigla.db"), clock_};
  EventLoop loop_{2};  // two threads, as the agent may run it: the strands must hold
  std::vector<std::shared_ptr<sim::CrealityPrinterSim>> printers_;
  std::vector<std::shared_ptr<CrealityMonitor>> monitors_;
  int markers_ = 0;
};

}  // namespace vigla::testing
