// Every captured report of a real printer, replayed through a connected
// monitor in journeys that chain them: after each report the panel's
// summary, the accepted events and the live jobs written are compared with
// testdata/captures.golden, recorded before the monitor's state became
// typed. It guards the merge and detection rules on the shapes that real
// printers send, whatever the state is built from.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <deque>

#include "base/data_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/testing/bambu_sample.h"
#include "monitors/testing/capture_journey.h"
#include "monitors/testing/golden_file.h"
#include "tools/bambu_sim/mosquitto_broker.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

const std::vector<CaptureJourney>& Journeys() {
  static const std::vector<CaptureJourney> kJourneys = {
      {"p1p finished, alone", {{"bambu_p1p_pushall_finish_noams.json"}}},
      {"p1p failed, alone", {{"bambu_p1p_pushall_failed_1ams.json"}}},
      {"x1c finished, alone", {{"bambu_x1c_pushall_finish_4ams_mapping.json"}}},
      {"x1 running, alone", {{"bambu_x1_pushall_running_hms.json"}}},
      {"h2d running, alone", {{"bambu_h2d_pushall_running_2ams_mapping.json"}}},
      {"p1s deltas, alone", {{"bambu_p1s_delta_minimal.ndjson", 1}, {"bambu_p1s_delta_minimal.ndjson", 2}}},
      {"p1s running delta, alone", {{"bambu_p1s_delta_running.json"}}},
      {"a1 pause delta, alone", {{"bambu_a1_delta_pause_ext_spool_runout.json"}}},
      {"x1 ams delta, alone", {{"bambu_x1_delta_ams_partial.json"}}},
      {"infinite progress, alone", {{"bambu_report_infinite_progress.json"}}},
      {"x1 runs, deltas come, the x1c report finishes",
       {{"bambu_x1_pushall_running_hms.json"},
        {"bambu_x1_delta_ams_partial.json"},
        {"bambu_p1s_delta_minimal.ndjson", 1},
        {"bambu_p1s_delta_minimal.ndjson", 2},
        {"bambu_p1s_delta_running.json"},
        {"bambu_x1c_pushall_finish_4ams_mapping.json"}}},
      {"x1 runs, the x1c report finishes",
       {{"bambu_x1_pushall_running_hms.json"}, {"bambu_x1c_pushall_finish_4ams_mapping.json"}}},
      {"h2d runs, runs out on the external spool, fails",
       {{"bambu_h2d_pushall_running_2ams_mapping.json"},
        {"bambu_a1_delta_pause_ext_spool_runout.json"},
        {"bambu_p1p_pushall_failed_1ams.json"}}},
      {"p1p failed, h2d runs, p1p finished",
       {{"bambu_p1p_pushall_failed_1ams.json"},
        {"bambu_h2d_pushall_running_2ams_mapping.json"},
        {"bambu_p1p_pushall_finish_noams.json"}}},
      {"x1c finished, x1 runs, pauses, x1c finished again",
       {{"bambu_x1c_pushall_finish_4ams_mapping.json"},
        {"bambu_x1_pushall_running_hms.json"},
        {"bambu_a1_delta_pause_ext_spool_runout.json"},
        {"bambu_x1_delta_ams_partial.json"},
        {"bambu_x1c_pushall_finish_4ams_mapping.json"}}},
      {"h2d runs, the ams delta, the x1 runs, infinite progress, p1p finished",
       {{"bambu_h2d_pushall_running_2ams_mapping.json"},
        {"bambu_x1_delta_ams_partial.json"},
        {"bambu_x1_pushall_running_hms.json"},
        {"bambu_report_infinite_progress.json"},
        {"bambu_p1p_pushall_finish_noams.json"}}},
      {"h2d from the right external holder, alone", {{"bambu_h2d_pushall_running_extspool255_4ams_2amsht.json"}}},
      {"h2d from the ams ht, alone", {{"bambu_h2d_pushall_running_amsht_mapping32768.json"}}},
      {"h2d idle with an ams 2 pro and an ams ht, alone", {{"bambu_h2d_pushall_idle_ams_ams2pro_amsht_bits.json"}}},
      {"h2c cancelled, alone", {{"bambu_h2c_pushall_failed_mapping_65535.json"}}},
      {"p2s running, alone", {{"bambu_p2s_pushall_running_lan_ams2pro.json"}}},
      {"x2d running on the left nozzle, alone", {{"bambu_x2d_pushall_running_plate3_mapping_65535_1.json"}}},
      {"a1 idle with an ams lite, alone", {{"bambu_a1_pushall_idle_fw010500_amslite_ext254.json"}}},
      {"a2l idle with the ams lite of unit 16, alone", {{"bambu_a2l_pushall_idle_amslite_id16.json"}}},
      {"h2d runs from holder 255, the ams ht job runs, the h2c cancel",
       {{"bambu_h2d_pushall_running_extspool255_4ams_2amsht.json"},
        {"bambu_h2d_pushall_running_amsht_mapping32768.json"},
        {"bambu_h2c_pushall_failed_mapping_65535.json"}}},
  };
  return kJourneys;
}

std::string Payload(const CaptureStep& step) { return CaptureText(VIGLA_BAMBU_REPORTS_DIR, step); }

class CapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = sim::MosquittoBroker::StartOnePrinter(testing::kBambuAccessCode);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
  }

  // What the journey shows after each report.
  std::string Play(const CaptureJourney& journey, int number) {
    TempDir dir;
    const DataPaths paths(dir.Path());
    SetupLog(paths.log);
    // A clock of its own per journey, kept until the loop has ended: the
    // MQTT client's last steps on the loop still read it after Stop.
    FakeClock& clock = clocks_.emplace_back();
    RecordingHub hub(dir.File("vigla.db"), clock);
    // Joined before the hub goes: the job-file tasks find nothing to fetch.
    WorkerPool workers(1);
    BambuEnvironment env(loop_.Executor(), clock, workers, paths);
    env.mqtt_port = broker_->Port();
    env.ftps.port = static_cast<uint16_t>(FreeLoopbackPort());
    // A serial of its own per journey: the client identifiers, made from the
    // serial and the fake time, must not meet on the broker.
    const std::string serial = fmt::format("01S00C1234567{:02d}", number);
    auto monitor = BambuMonitor::Create(
        PrinterInfo{"printer-1", "Atölye X1C", "bambu", "127.0.0.1", testing::kBambuAccessCode, serial}, hub.Hub(),
        env);
    monitor->Start();
    EXPECT_TRUE(Eventually([&] { return monitor->Summary().at("status") != JsonValue("offline"); }));

    std::string out = "== " + journey.name + "\n";
    size_t events_seen = 0;
    size_t live_seen = 0;
    for (const CaptureStep& step : journey.steps) {
      clock.Advance(1min);
      monitor->OnMessage(Payload(step));
      out += DescribeStep(step, monitor->Summary(), hub, events_seen, live_seen);
    }
    monitor->Stop();
    return out;
  }

  std::unique_ptr<sim::MosquittoBroker> broker_;
  std::deque<FakeClock> clocks_;
  EventLoop loop_{1};
};

TEST_F(CapturesTest, EveryJourneyShowsWhatItShowedBefore) {
  std::string actual;
  for (size_t i = 0; i < Journeys().size(); ++i) actual += Play(Journeys()[i], static_cast<int>(i));
  ExpectSameAsGolden(std::string(VIGLA_BAMBU_TESTDATA) + "/captures.golden", actual);
}

}  // namespace
}  // namespace vigla
