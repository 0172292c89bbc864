// The detector fed plain messages and the captures of real printers, with
// no connection or hub: what each message asks of the monitor. The
// monitor's own tests (creality_detection_test.cc, captures_test.cc) show
// the same rules end to end.

#include "monitors/creality/creality_detector.h"

#include <gtest/gtest.h>

#include <numbers>

#include "base/num.h"

#include "monitors/creality/creality_test_support.h"

namespace vigla::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "creality:CR0001";
const WallTime kWallStart{std::chrono::seconds(1728000000)};

std::string Capture(const std::string& name) {
  return ReadFile(std::string(VIGLA_CREALITY_CAPTURES_DIR) + "/" + name).value();
}

// A detector and the times it is fed at, `step` (a minute) on per message.
struct Feed {
  CrealityOutcome Handle(std::string_view text) {
    EXPECT_TRUE(ReadCrealityMessage(text, message, CrealityMonitor::kMaxKnownFiles, CrealityMonitor::kMaxFileNameBytes))
        << text;
    CrealityOutcome outcome = detector.Handle(message, printer, wall, steady);
    wall += step;
    steady += step;
    return outcome;
  }
  CrealityOutcome Handle(const JsonObject& message) { return Handle(ToJson(message).value()); }
  std::vector<std::string> Types(const std::vector<JsonObject>& messages) {
    std::vector<std::string> types;
    for (const JsonObject& message : messages) {
      for (const Event& event : Handle(message).events) types.push_back(event.type);
    }
    return types;
  }

  PrinterInfo printer = K1C();
  CrealityDetector detector{K1C().Key()};
  CrealityMessage message;
  WallTime wall = kWallStart;
  SteadyTime steady{};
  std::chrono::seconds step = 1min;
};

TEST(CrealityDetectorTest, StateChangesGiveTheirEvents) {
  struct Case {
    const char* name;
    std::vector<JsonObject> messages;
    std::vector<std::string> types;
  } cases[] = {
      {"a finished print", {sim::JobStarted(kJobPath, 1552), sim::JobFinished(1530, 1000)}, {"print_finished"}},
      {"a finish as the first message", {sim::JobFinished(1530, 1000)}, {}},
      {"a run-out while printing, then a spool",
       {sim::JobStarted(kJobPath, 1552), sim::FilamentRunOut(), sim::FilamentLoaded()},
       {"filament_out", "spool_changed"}},
      // A K1C pauses a moment before its sensor reports the filament gone.
      {"a run-out as the printer pauses",
       {sim::JobStarted(kJobPath, 1552), JsonObject{{"state", 5}}, sim::FilamentRunOut()},
       {"filament_out"}},
      {"a run-out while idle", {sim::JobFinished(1, 0), sim::FilamentRunOut()}, {}},
      {"an error, told once",
       {sim::JobStarted(kJobPath, 1552), sim::PrinterError(2000), sim::PrinterError(2000)},
       {"print_error"}},
      {"an error cleared", {sim::PrinterError(2000), sim::PrinterError(0)}, {}},
  };
  for (const Case& c : cases) {
    Feed feed;
    EXPECT_EQ(feed.Types(c.messages), c.types) << c.name;
  }
}

TEST(CrealityDetectorTest, AFinishWeighsItsLengthAndCarriesItsLiveJob) {
  Feed feed;
  feed.Handle(sim::JobStarted(kJobPath, 1552));
  CrealityOutcome finished = feed.Handle(sim::JobFinished(1530, 1000));
  ASSERT_EQ(finished.events.size(), 1u);
  const Event& event = finished.events[0];
  EXPECT_EQ(event.printer_id, "printer-CR0001");
  EXPECT_EQ(event.printer_name, "K1C Atölye");
  EXPECT_EQ(event.body, "Body14_PLA_25m52s.gcode · 3 g");
  EXPECT_EQ(event.dedup_key, std::string(kKey) + "|finish|" + kJobPath + "@2024-10-04T00:00:00Z");
  ASSERT_NE(event.job, nullptr);
  EXPECT_EQ(event.job->at("usedGrams"), JsonValue(2.98));
  ASSERT_TRUE(finished.live_job);
  EXPECT_EQ(*finished.live_job, *event.job);
  // The panel reads the same figures, with the printer's density.
  EXPECT_EQ(feed.detector.PanelValues(feed.printer, true, kWallStart).grams, 3.0);
  feed.printer.density = 2.48;
  EXPECT_EQ(feed.detector.PanelValues(feed.printer, true, kWallStart).grams, 6.0);
  EXPECT_EQ(feed.detector.PanelValues(feed.printer, false, kWallStart).status, "offline");
}

TEST(CrealityDetectorTest, APrintingLiveJobIsWrittenOncePerInterval) {
  Feed feed;
  EXPECT_TRUE(feed.Handle(sim::JobStarted(kJobPath, 1552)).live_job);
  EXPECT_TRUE(feed.detector.Printing());
  // A minute is not more than the interval; a second later it is.
  EXPECT_FALSE(feed.Handle(sim::JobProgress(10, 60, 1500, 100)).live_job);
  feed.steady += 1s;
  std::optional<JsonObject> live = feed.Handle(sim::JobProgress(20, 120, 1400, 200)).live_job;
  ASSERT_TRUE(live);
  EXPECT_EQ(live->at("progress"), JsonValue(20.0));
  EXPECT_EQ(live->at("status"), JsonValue("printing"));
  // Temperatures alone are no news of the state.
  feed.steady += 1h;
  EXPECT_FALSE(feed.Handle(JsonObject{{"nozzleTemp", 210}}).live_job);
}

TEST(CrealityDetectorTest, TheHistoryAndTheFileListAreKeptAsTheLatestAnswerGaveThem) {
  Feed feed;
  feed.Handle(Capture("creality_k1c_reqHistory_entry.json"));
  EXPECT_EQ(feed.detector.HistoryFiles(), 1u);
  feed.Handle(Capture("creality_k1c_retGcodeFileInfo2_trimmed.json"));
  const size_t listed = feed.detector.ListedFiles();
  EXPECT_GT(listed, 0u);
  // An empty list is still an answer and empties the history. The message has no file list at all,
  // so the one kept from before stays.
  feed.Handle(R"({"historyList":[]})");
  EXPECT_EQ(feed.detector.HistoryFiles(), 0u);
  EXPECT_EQ(feed.detector.ListedFiles(), listed);
}

TEST(CrealityDetectorTest, ARealK1RunningThenFinishedIsOneFinishOfItsOwnRun) {
  Feed feed;
  // The finished K1's own state while it still printed, then as it finished.
  JsonObject printing = ParseJson(Capture("creality_k1_finished_state_fragment_issue106.json")).value().AsObject();
  printing.insert_or_assign("state", 1);
  printing.insert_or_assign("printProgress", 50);
  CrealityOutcome running = feed.Handle(printing);
  EXPECT_TRUE(running.events.empty());
  ASSERT_TRUE(running.run_start);
  // Its "printStartTime" names the run.
  EXPECT_EQ(running.run_start->identity, "#1781604058");
  ASSERT_TRUE(running.live_job);
  EXPECT_EQ(running.live_job->at("status"), JsonValue("printing"));
  CrealityOutcome finished = feed.Handle(Capture("creality_k1_finished_state_fragment_issue106.json"));
  ASSERT_EQ(finished.events.size(), 1u);
  const Event& event = finished.events[0];
  EXPECT_EQ(event.type, "print_finished");
  EXPECT_EQ(event.body, "Bin Lid Hinge Pin v3-K1_0.4_Generic-PETG_29m.gcode · 15 g");
  EXPECT_EQ(event.dedup_key, std::string(kKey) + "|finish|#1781604058");
  ASSERT_TRUE(finished.live_job);
  EXPECT_EQ(finished.live_job->at("usedGrams"), JsonValue(14.88));
  EXPECT_EQ(*finished.live_job, *event.job);
  ASSERT_TRUE(finished.run_end);
  EXPECT_EQ(finished.run_end->outcome, "finished");
}

TEST(CrealityDetectorTest, AnotherJobsFinishEndsTheRunSeenUnknownAndTellsNothing) {
  Feed feed;
  // Two real K1 jobs: one seen printing, then another one's finish.
  CrealityOutcome running = feed.Handle(Capture("creality_k1se_running_first_message_reduced.json"));
  ASSERT_TRUE(running.run_start);
  feed.Handle(Capture("creality_k1se_running_delta.json"));  // 2.63 m of filament so far
  CrealityOutcome other = feed.Handle(Capture("creality_k1_finished_state_fragment_issue106.json"));
  EXPECT_TRUE(other.events.empty());
  ASSERT_TRUE(other.run_end);
  EXPECT_EQ(other.run_end->identity, running.run_start->identity);
  EXPECT_EQ(other.run_end->outcome, "unknown");
  // The account's live job is the ended run's, idle, with what it was seen
  // to take: not the other job's name, finish and 14.88 g.
  ASSERT_TRUE(other.live_job);
  EXPECT_EQ(ToJson(*other.live_job).value(),
            R"({"estimatedGrams":0,"filaments":[{"grams":7.92,"index":1,"slot":"main"}],"name":"Meta.gcode",)"
            R"("printSeconds":0,"progress":0,"status":"idle","usedGrams":7.92})");
  // The history row says the same.
  EXPECT_EQ(other.run_end->name, "Meta.gcode");
  EXPECT_EQ(other.run_end->total_grams, 7.92);
}

TEST(CrealityDetectorTest, ARunThatEndedUnseenOnItsOwnFileIsIdleWithItsFigures) {
  struct Case {
    const char* name;
    JsonObject end;
  } cases[] = {
      {"idle part-way", JsonObject{{"state", 0}}},
      {"stopped without stopping first", JsonObject{{"state", 4}}},
      // Some firmware resets the length as a job stops.
      {"idle with the length reset", JsonObject{{"state", 0}, {"usedMaterialLength", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    feed.step = 10s;  // well within the interval of the live jobs of a running print
    feed.Handle(sim::JobStarted(kJobPath, 1552));
    feed.Handle(sim::JobProgress(40, 600, 900, 400));
    CrealityOutcome ended = feed.Handle(c.end);
    EXPECT_TRUE(ended.events.empty());
    ASSERT_TRUE(ended.run_end);
    EXPECT_EQ(ended.run_end->outcome, "unknown");
    ASSERT_TRUE(ended.live_job);
    EXPECT_EQ(ToJson(*ended.live_job).value(),
              R"({"estimatedGrams":0,"filaments":[{"grams":1.19,"index":1,"slot":"main"}],)"
              R"("name":"Body14_PLA_25m52s.gcode","printSeconds":600,"progress":40,"status":"idle",)"
              R"("usedGrams":1.19})");
    // The next job's live job comes with its start, however soon.
    CrealityOutcome next = feed.Handle(sim::JobStarted("/usr/data/printer_data/gcodes/Kapak.gcode", 600));
    ASSERT_TRUE(next.run_start);
    ASSERT_TRUE(next.live_job);
    EXPECT_EQ(next.live_job->at("status"), JsonValue("printing"));
    EXPECT_EQ(next.live_job->at("name"), JsonValue("Kapak.gcode"));
  }
}

TEST(CrealityDetectorTest, ARealStartCancelledWhileHomingIsOneCancel) {
  const std::string trace = Capture("creality_k1c_trace_idle_start_cancel_excerpt.jsonl");
  Feed feed;
  std::vector<JsonObject> live_jobs;
  std::vector<Event> events;
  size_t frames = 0;
  // The first line describes the trace; each other holds one frame.
  for (size_t begin = trace.find('\n') + 1; begin < trace.size();) {
    const size_t end = std::min(trace.find('\n', begin), trace.size());
    const JsonObject line = ParseJson(trace.substr(begin, end - begin)).value().AsObject();
    begin = end + 1;
    CrealityOutcome outcome = feed.Handle(*ObjectMember(line, "frame"));
    ++frames;
    events.insert(events.end(), outcome.events.begin(), outcome.events.end());
    if (outcome.live_job) live_jobs.push_back(*outcome.live_job);
  }
  EXPECT_GT(frames, 30u);
  // Stopping (7), then stopped (4), with no error standing: the user's cancel.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "print_error");
  EXPECT_TRUE(events[0].cancelled);
  EXPECT_EQ(events[0].body, "Body14_PLA_25m52s.gcode");
  // Written as it began and as it ended: the account's apps know a cancel
  // as failed.
  ASSERT_EQ(live_jobs.size(), 2u);
  EXPECT_EQ(ToJson(live_jobs[0]).value(),
            R"({"estimatedGrams":0,"filaments":[],"name":"Body14_PLA_25m52s.gcode","printSeconds":0,"progress":0,)"
            R"("status":"printing","usedGrams":0})");
  EXPECT_EQ(live_jobs[1].at("status"), JsonValue("failed"));
  EXPECT_EQ(live_jobs[1], *events[0].job);
  EXPECT_FALSE(feed.detector.Printing());
}

TEST(CrealityDetectorTest, ARealRunOutThenCancelIsOneCancelWithWhatTheRunTook) {
  const std::string trace = Capture("creality_k1c_trace_runout_pause_cancel_reload_excerpt.jsonl");
  Feed feed;
  std::vector<Event> events;
  std::optional<RunStart> end;
  // The first line describes the trace; each other holds one frame.
  for (size_t begin = trace.find('\n') + 1; begin < trace.size();) {
    const size_t end_of_line = std::min(trace.find('\n', begin), trace.size());
    const JsonObject line = ParseJson(trace.substr(begin, end_of_line - begin)).value().AsObject();
    begin = end_of_line + 1;
    CrealityOutcome outcome = feed.Handle(*ObjectMember(line, "frame"));
    events.insert(events.end(), outcome.events.begin(), outcome.events.end());
    if (outcome.run_end) end = outcome.run_end;
  }
  std::vector<Event> cancels;
  for (const Event& event : events) {
    if (event.type == kPrintError) cancels.push_back(event);
  }
  ASSERT_EQ(cancels.size(), 1u);
  const Event& cancel = cancels[0];
  EXPECT_TRUE(cancel.cancelled);
  EXPECT_EQ(cancel.Title("tr"), "Baskı iptal edildi — K1C Atölye");
  EXPECT_EQ(cancel.Title("en"), "Print cancelled — K1C Atölye");
  EXPECT_EQ(cancel.body, "fitting_guide_ABS_9m6s.gcode");
  EXPECT_EQ(cancel.dedup_key, std::string(kKey) + "|cancel|#local_1793003621");
  ASSERT_NE(cancel.job, nullptr);
  // 102 mm of the job's 1.75 mm filament.
  EXPECT_EQ(ToJson(cancel.job->at("usedGrams")).value(), "0.3");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->outcome, "cancelled");
}

TEST(CrealityDetectorTest, WithACfsEachFilamentGoesToTheSlotItWasMatchedTo) {
  // The K2 Plus file: 18.90, 0.71 and 3.46 g, matched T1A=T1D, T1B to
  // nothing, T1C=T1B; half of its 7733 mm used so far.
  const double used = RoundDecimals(1.24 * (3866.5 / 10 * std::numbers::pi * 0.0875 * 0.0875), 2);
  struct Case {
    int cfs_connect;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {1, {{"T1D", used * 18.90 / 23.07}, {"main", used * 0.71 / 23.07}, {"T1B", used * 3.46 / 23.07}}},
      {0, {{"main", used}}},  // without a CFS, the one holder
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.Handle(Capture("creality_k2plus_retGcodeFileInfo2_entry_api_doc.json"));
    CrealityOutcome outcome = feed.Handle(JsonObject{{"printFileName", "/mnt/UDISK/printer_data/gcodes/filename.gcode"},
                                                     {"state", 1},
                                                     {"cfsConnect", c.cfs_connect},
                                                     {"printProgress", 50},
                                                     {"usedMaterialLength", 3866.5}});
    ASSERT_TRUE(outcome.live_job) << c.cfs_connect;
    EXPECT_EQ(outcome.live_job->at("usedGrams"), JsonValue(used));
    EXPECT_EQ(outcome.live_job->at("estimatedGrams"), JsonValue(18.90 + 0.71 + 3.46));
    std::vector<std::pair<std::string, double>> got;
    for (const JsonValue& f : outcome.live_job->at("filaments").AsArray()) {
      got.emplace_back(f.AsObject().at("slot").AsText(), f.AsObject().at("grams").AsDouble());
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.cfs_connect;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << i;
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-9) << i;
    }
  }
}

}  // namespace
}  // namespace vigla::testing
