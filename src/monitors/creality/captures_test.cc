// Every captured message of a real Creality printer, sent as the printer
// sent it (same bytes) to a connected monitor, in journeys that chain them:
// after each message the panel's summary, the accepted events and the live
// jobs written are compared with testdata/captures.golden, recorded before
// the monitor's state became typed. It guards the merge and detection rules
// on the shapes that real printers send, whatever the state is built from.

#include <fmt/format.h>

#include "creality_test_support.h"
#include "monitors/testing/capture_journey.h"
#include "monitors/testing/golden_file.h"

namespace vigla::testing {
namespace {

// In a trace of one frame per line, the first line describes the trace.
using Step = CaptureStep;
using Journey = CaptureJourney;

std::vector<Journey> Journeys() {
  constexpr char kTrace[] = "creality_k1c_trace_idle_start_cancel_excerpt.jsonl";
  Journey trace{"k1c from idle through a cancelled start", {}};
  for (int line = 2; line <= 34; ++line) trace.steps.push_back({kTrace, line});
  return {
      trace,
      {"k1se runs, learns its files, finishes",
       {{"creality_k1c_full_state_idle_fw1.3.5.22.json"},
        {"creality_k1c_reqHistory_entry.json"},
        {"creality_k1c_retGcodeFileInfo2_trimmed.json"},
        {"creality_ender3v4_retGcodeFileInfo2_real.json"},
        {"creality_k1se_running_first_message_reduced.json"},
        {"creality_k1se_running_delta.json"},
        {"creality_k1_finished_state_fragment_issue106.json"},
        {"creality_k1c_full_state_idle_fw1.3.5.22.json"}}},
      {"k1se runs and finishes without a delta",
       {{"creality_k1se_running_first_message_reduced.json"},
        {"creality_k1_finished_state_fragment_issue106.json"},
        {"creality_k1se_running_first_message_reduced.json"}}},
  };
}

// The message as captured: a trace line holds it as its "frame" member,
// written last.
std::string Message(const Step& step) {
  std::string line = CaptureText(VIGLA_CREALITY_CAPTURES_DIR, step);
  if (step.line == 0) return line;
  constexpr std::string_view kFrame = "\"frame\":";
  const size_t frame = line.find(kFrame) + kFrame.size();
  return line.substr(frame, line.rfind('}') - frame);
}

std::string Json(const JsonObject& object) { return ToJson(object).value(); }

class CrealityCapturesTest : public CrealityTest {
 protected:
  CrealityCapturesTest() {
    // The journeys move the clock without wanting the printer asked again:
    // its answer would put the simulator's own state back.
    poll_active_ = std::chrono::hours(1);
    poll_idle_ = std::chrono::hours(1);
  }

  std::string Play(const Journey& journey, int number) {
    Pair pair = Connected(K1C(fmt::format("CR{:04d}", number)));
    std::string out = "== " + journey.name + "\n";
    size_t events_seen = hub_->Recent().size();
    size_t live_seen = LiveJobs().size();
    for (const Step& step : journey.steps) {
      clock_.Advance(std::chrono::minutes(1));
      pair.printer->SendText(Message(step));
      Settle(pair);
      out += step.line == 0 ? fmt::format("-- {}\n", step.file) : fmt::format("-- {}:{}\n", step.file, step.line);
      out += "summary " + Json(pair.monitor->Summary()) + "\n";
      std::vector<Event> recent = hub_->Recent();
      for (size_t i = recent.size() - events_seen; i-- > 0;) {
        const Event& e = recent[i];
        out += fmt::format("event {} | {} | {} | {} | {} | {}\n", e.type, e.body, e.dedup_key, e.slot, e.printer_name,
                           e.job ? Json(*e.job) : "-");
      }
      events_seen = recent.size();
      std::vector<std::pair<std::string, JsonObject>> live = LiveJobs();
      for (; live_seen < live.size(); ++live_seen) {
        out += fmt::format("live {} {}\n", live[live_seen].first, Json(live[live_seen].second));
      }
    }
    pair.monitor->Stop();
    pair.printer->Stop();
    return out;
  }
};

TEST_F(CrealityCapturesTest, EveryJourneyShowsWhatItShowedBefore) {
  std::string actual;
  const std::vector<Journey> journeys = Journeys();
  for (size_t i = 0; i < journeys.size(); ++i) actual += Play(journeys[i], static_cast<int>(i));
  ExpectSameAsGolden(std::string(VIGLA_CREALITY_TESTDATA) + "/captures.golden", actual);
}

}  // namespace
}  // namespace vigla::testing
