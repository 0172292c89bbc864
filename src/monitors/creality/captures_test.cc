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

std::vector<CaptureJourney> Journeys() {
  // A trace holds one frame per line; its first line describes it.
  constexpr char kTrace[] = "creality_k1c_trace_idle_start_cancel_excerpt.jsonl";
  CaptureJourney trace{"k1c from idle through a cancelled start", {}};
  for (int line = 2; line <= 34; ++line) trace.steps.push_back({kTrace, line});
  constexpr char kRunOut[] = "creality_k1c_trace_runout_pause_cancel_reload_excerpt.jsonl";
  CaptureJourney run_out{"k1c runs out of filament, pauses, is cancelled and reloaded", {}};
  for (int line = 2; line <= 21; ++line) run_out.steps.push_back({kRunOut, line});
  return {
      trace,
      run_out,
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
// an object, which other members may follow.
std::string Message(const CaptureStep& step) {
  const std::string text = CaptureText(VIGLA_CREALITY_CAPTURES_DIR, step);
  if (step.line == 0) return text;
  constexpr std::string_view kFrame = "\"frame\":";
  const size_t frame = text.find(kFrame) + kFrame.size();
  int depth = 0;
  bool in_text = false;
  for (size_t at = frame; at < text.size(); ++at) {
    const char c = text[at];
    if (in_text) {
      if (c == '\\') ++at;
      if (c == '"') in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(frame, at + 1 - frame);
    }
  }
  return text.substr(frame);
}

class CrealityCapturesTest : public CrealityTest {
 protected:
  CrealityCapturesTest() {
    // The journeys move the clock without wanting the printer asked again:
    // its answer would put the simulator's own state back.
    poll_active_ = std::chrono::hours(1);
    poll_idle_ = std::chrono::hours(1);
  }

  std::string Play(const CaptureJourney& journey, int number) {
    Pair pair = Connected(K1C(fmt::format("CR{:04d}", number)));
    std::string out = "== " + journey.name + "\n";
    size_t events_seen = Events().size();
    size_t live_seen = LiveJobs().size();
    for (const CaptureStep& step : journey.steps) {
      clock_.Advance(std::chrono::minutes(1));
      pair.printer->SendText(Message(step));
      Settle(pair);
      out += DescribeStep(step, pair.monitor->Summary(), hub_, events_seen, live_seen);
    }
    pair.monitor->Stop();
    pair.printer->Stop();
    return out;
  }
};

TEST_F(CrealityCapturesTest, EveryJourneyShowsWhatItShowedBefore) {
  std::string actual;
  const std::vector<CaptureJourney> journeys = Journeys();
  for (size_t i = 0; i < journeys.size(); ++i) actual += Play(journeys[i], static_cast<int>(i));
  ExpectSameAsGolden(std::string(VIGLA_CREALITY_TESTDATA) + "/captures.golden", actual);
}

}  // namespace
}  // namespace vigla::testing
