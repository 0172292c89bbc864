// The detector fed plain reports and the captures of real printers, with
// no connection, files or hub: what each report asks of the monitor. The
// monitor's own tests (detection_test.cc, captures_test.cc) show the same
// rules end to end.

#include "monitors/bambu/bambu_detector.h"

#include <gtest/gtest.h>

#include "monitors/bambu/report_reader.h"
#include "monitors/testing/bambu_sample.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

// The id and name that Handle copies into each event it queues, which is why the tests below can
// expect "printer-1" and "Atölye P1S" in an event.
const PrinterInfo kPrinter{"printer-1", "Atölye P1S", "bambu", "127.0.0.1", "12345678", "01P00A123456789"};
// A whole multiple of 300 seconds, so a five-minute window of pause keys begins exactly here: a
// pause told in the first to the fifth report of a feed started at this time falls into the same
// window.
const WallTime kStart{std::chrono::seconds(1728000000)};
// This job has an id of its own, so its event keys end in that id, where those of kBenchy end in
// the name and the second the run began.
const sim::SimJob kVase{"Vase", "/data/Metadata/plate_2.gcode", "702383065", 60};

// Floors to whole seconds just as the detector does when it adds the start to a local job's task
// id, so that expected keys match to the digit.
std::string Seconds(WallTime t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// A detector and the time it is fed at, a minute on per report.
struct Feed {
  explicit Feed(std::optional<JobStart> saved = std::nullopt, WallTime start = kStart)
      : detector(testing::kBambuKey, std::move(saved)), now(start) {}

  // Goes through JSON text and ReadReport rather than filling a BambuState by hand, so the
  // detector gets what the reader makes of a report. A refusal fails the test but gives an empty
  // outcome, so the remaining checks still run.
  BambuOutcome Handle(const JsonObject& print) {
    BambuState report;
    EXPECT_TRUE(ReadReport(ToJson(JsonObject{{"print", print}}).value(), report));
    Result<BambuOutcome> outcome = detector.Handle(report, kPrinter, now);
    // Moved on only after the report is handled: the first report carries the start itself, the
    // second the start plus one minute.
    now += 1min;
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? std::move(*outcome) : BambuOutcome{};
  }
  // The events of the reports, in order.
  std::vector<Event> Events(const std::vector<JsonObject>& prints) {
    std::vector<Event> events;
    for (const JsonObject& print : prints) {
      // The loop binds to a member of the returned outcome, which keeps the whole temporary alive
      // until the loop ends, so moving its events out is sound.
      for (Event& event : Handle(print).events) events.push_back(std::move(event));
    }
    return events;
  }
  std::vector<std::string> Types(const std::vector<JsonObject>& prints) {
    std::vector<std::string> types;
    for (const Event& event : Events(prints)) types.push_back(event.type);
    return types;
  }

  BambuDetector detector;
  // The time of the next report. A test may set it between reports to choose its own spacing.
  WallTime now;
};

// An event needs a change from a known state. A first report has none before it, and without a
// saved start there is no open run to settle either. A finish counts only after RUNNING or PAUSE
// and a pause only after RUNNING, while a failure counts after whichever state came before. The
// second of two finishes is silent because the state is unchanged and the run has ended.
TEST(BambuDetectorTest, StateChangesGiveTheirEvents) {
  struct Case {
    const char* name;
    std::vector<JsonObject> prints;
    std::vector<std::string> types;
  } cases[] = {
      {"a finished print",
       {sim::Prepare(testing::kBenchy), sim::Printing(testing::kBenchy, 50), sim::Finished(), sim::Finished()},
       {"print_finished"}},
      {"a finish as the first report", {sim::Finished()}, {}},
      {"a failure as the first report", {sim::Failed(50348044)}, {}},
      {"a failure while preparing", {sim::Prepare(kVase), sim::Failed(50348044)}, {"print_error"}},
      {"a finish straight from preparing", {sim::Prepare(testing::kBenchy), sim::Finished()}, {}},
      {"a pause while printing, resumed, finished",
       {sim::Prepare(testing::kBenchy), sim::Printing(testing::kBenchy, 10), sim::PausedByUser(),
        sim::Printing(testing::kBenchy, 11), sim::Finished()},
       {"print_paused", "print_finished"}},
      {"a pause while preparing", {sim::Prepare(testing::kBenchy), sim::PausedByUser()}, {}},
      {"a run-out while printing",
       {sim::Prepare(testing::kBenchy), sim::Printing(testing::kBenchy, 30), sim::RanOut()},
       {"print_paused", "filament_out"}},
      {"stage 6 while preparing", {sim::Prepare(testing::kBenchy), JsonObject{{"stg_cur", 6}}}, {}},
      {"lower-case states",
       {JsonObject{{"gcode_state", "prepare"}, {"subtask_name", "Benchy"}}, JsonObject{{"gcode_state", "running"}},
        JsonObject{{"gcode_state", "finish"}}},
       {"print_finished"}},
  };
  for (const Case& c : cases) {
    // A new detector for each case, since the previous state and the run's start would otherwise
    // carry over and turn a first report into a change.
    Feed feed;
    EXPECT_EQ(feed.Types(c.prints), c.types) << c.name;
  }
}

TEST(BambuDetectorTest, ALocalJobIsKeyedByItsStartAndItsFilesAreAskedForOnce) {
  Feed feed;
  BambuOutcome prepared = feed.Handle(sim::Prepare(testing::kBenchy));
  ASSERT_TRUE(prepared.new_start);
  EXPECT_EQ(prepared.new_start->job_key, "0|Benchy|Benchy.gcode.3mf");
  EXPECT_EQ(prepared.new_start->start, kStart);
  ASSERT_TRUE(prepared.fetch);
  EXPECT_EQ(prepared.fetch->job_key, "0|Benchy|Benchy.gcode.3mf");
  EXPECT_EQ(prepared.fetch->subtask, "Benchy");
  EXPECT_EQ(prepared.fetch->gcode_file, "Benchy.gcode.3mf");
  EXPECT_TRUE(prepared.events.empty());
  // The account learns of the job as soon as its file is known.
  ASSERT_TRUE(prepared.live_job);
  EXPECT_EQ(prepared.live_job->at("name"), JsonValue("Benchy"));
  // PREPARE is shown as "idle", so the step to RUNNING below is a change of status and writes the
  // live job again, while going from 50 to 60 percent is not.
  EXPECT_EQ(prepared.live_job->at("status"), JsonValue("idle"));

  BambuOutcome printing = feed.Handle(sim::Printing(testing::kBenchy, 50));
  EXPECT_FALSE(printing.new_start);
  EXPECT_FALSE(printing.fetch);
  ASSERT_TRUE(printing.live_job);
  EXPECT_EQ(printing.live_job->at("status"), JsonValue("printing"));
  // Progress alone writes nothing.
  EXPECT_FALSE(feed.Handle(sim::Printing(testing::kBenchy, 60)).live_job);
  BambuOutcome finished = feed.Handle(sim::Finished());
  ASSERT_EQ(finished.events.size(), 1u);
  const Event& event = finished.events[0];
  EXPECT_EQ(event.type, "print_finished");
  EXPECT_EQ(event.body, "Benchy");
  // The finish comes three minutes after the start, yet the key holds the start: the end of one
  // run gives one key whenever it is told, and a later run of the same file gives another.
  EXPECT_EQ(event.dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + Seconds(kStart));
  EXPECT_EQ(event.printer_id, "printer-1");
  EXPECT_EQ(event.printer_name, "Atölye P1S");
  ASSERT_NE(event.job, nullptr);
  // No figures arrived in this test, so the grams are 0 and the body is the bare name, without a
  // weight.
  EXPECT_EQ(event.job->at("usedGrams"), JsonValue(0.0));
  ASSERT_TRUE(finished.live_job);
  EXPECT_EQ(*finished.live_job, *event.job);
  EXPECT_FALSE(finished.fetch);
}

TEST(BambuDetectorTest, TheFiguresOfTheCurrentJobReachItsFinish) {
  Feed feed;
  BambuOutcome prepared = feed.Handle(sim::Prepare(kVase));
  ASSERT_TRUE(prepared.fetch);
  // The total and its single filament agree at 12.4 g; the finish must later report all of it as
  // used and round it to "12 g" in the body.
  const SliceInfo slice{12.4, {{1, "PLA", "#FF0000", 12.4, 4.1}}, std::nullopt};
  // Figures of another job change nothing.
  EXPECT_FALSE(feed.detector.SliceArrived("another", slice));
  EXPECT_EQ(feed.detector.Slice(), nullptr);
  std::optional<JsonObject> live = feed.detector.SliceArrived(prepared.fetch->job_key, slice);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->at("totalGrams"), JsonValue(12.4));
  ASSERT_NE(feed.detector.Slice(), nullptr);
  EXPECT_EQ(*feed.detector.Slice(), slice);

  feed.Handle(sim::Printing(kVase, 50));
  BambuOutcome finished = feed.Handle(sim::Finished());
  ASSERT_EQ(finished.events.size(), 1u);
  EXPECT_EQ(finished.events[0].body, "Vase · 12 g");
  EXPECT_EQ(finished.events[0].dedup_key, std::string(testing::kBambuKey) + "|finish|702383065");
  ASSERT_TRUE(finished.live_job);
  EXPECT_EQ(finished.live_job->at("usedGrams"), JsonValue(12.4));

  // A new job forgets them, and figures of the old one that come late stay out.
  BambuOutcome next = feed.Handle(sim::Prepare(testing::kBenchy));
  // The new job key clears the figures before the fetch is asked for. From then on a slice is
  // accepted only under the new key, so the order in which two fetches come back does not matter.
  ASSERT_TRUE(next.fetch);
  EXPECT_EQ(feed.detector.Slice(), nullptr);
  EXPECT_FALSE(feed.detector.SliceArrived(prepared.fetch->job_key, slice));
  EXPECT_EQ(feed.detector.Slice(), nullptr);
}

// How far a run got is kept with it at most once a minute (a farm's
// printers report every second), a refill at once, and whatever changed
// when the monitor stops.
TEST(BambuDetectorTest, HowFarARunGotIsKeptAtMostOnceAMinute) {
  Feed feed;
  // Sets the clock outright, overriding the minute that Feed adds, so that reports can come closer
  // together than kKeepReachedInterval.
  auto kept = [&](std::chrono::seconds at, JsonObject print) {
    feed.now = kStart + at;
    return feed.Handle(print).charge;
  };
  auto feeding = [](const char* tray) { return JsonObject{{"ams", JsonObject{{"tray_now", tray}}}}; };
  JsonObject prepare = sim::Prepare(testing::kBenchy);
  // Says the job draws on tray 0 alone. Without it, the later move to tray 1 could not be told
  // from a planned change of filament.
  prepare.insert_or_assign("mapping", JsonArray{0});
  EXPECT_TRUE(kept(0s, prepare)) << "the run's start";
  EXPECT_FALSE(kept(10s, sim::Printing(testing::kBenchy, 10)));
  EXPECT_FALSE(kept(50s, sim::Printing(testing::kBenchy, 20)));
  // Counted from the last time something was kept, at 0 s, not from the last report: 61 s is past
  // the minute, whereas 10 s and 50 s were not, although the progress had changed.
  std::optional<RunCharge> minute = kept(61s, sim::Printing(testing::kBenchy, 30));
  ASSERT_TRUE(minute);
  EXPECT_EQ(minute->printer_key, testing::kBambuKey);
  EXPECT_EQ(minute->identity, "0|Benchy|Benchy.gcode.3mf@2024-10-04T00:00:00Z");
  EXPECT_EQ(ReadKeptCharge(*minute).reached.progress, 30);
  EXPECT_FALSE(kept(70s, feeding("0")));
  std::optional<RunCharge> refill = kept(80s, feeding("1"));  // outside the mapping: a refill
  ASSERT_TRUE(refill);
  // The refill is recorded at the progress then reached, 30. It is kept only 19 s after the last
  // one because the list of refills differs from the one kept.
  EXPECT_EQ(ReadKeptCharge(*refill).reached.refills, (std::vector<Refill>{{1, "1", 0, 30}}));
  EXPECT_FALSE(kept(90s, sim::Printing(testing::kBenchy, 40)));
  std::optional<RunCharge> stopping = feed.detector.ReachedToKeep(kStart + 91s, true);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(ReadKeptCharge(*stopping).reached.progress, 40);
  EXPECT_FALSE(feed.detector.ReachedToKeep(kStart + 92s, true)) << "nothing changed since";
  // An ended run keeps nothing more.
  EXPECT_FALSE(kept(200s, sim::Failed(0)));
  // Handle looks at the charge before it ends the run, so the failing report at 200 s gave nothing
  // only because nothing had moved since 91 s. Here the run is closed, and even the call for a
  // stop gives none.
  EXPECT_FALSE(feed.detector.ReachedToKeep(kStart + 300s, true));
}

TEST(BambuDetectorTest, TheSavedStartOutlivesARestart) {
  const JobStart saved{"0|Benchy|Benchy.gcode.3mf", kStart};
  // The full report after a restart, the job still printing.
  JsonObject full = sim::Prepare(testing::kBenchy);
  // Lays the printing fields over the preparing ones, which gives one full report: the first after
  // a restart must name its job, or the detector cannot match it to the saved start.
  for (const auto& [name, value] : sim::Printing(testing::kBenchy, 70)) full.insert_or_assign(name, value);
  Feed during(saved, kStart + 20min);
  BambuOutcome first = during.Handle(full);
  // The saved key matches and its run is still open, so the start stays as it was and there is
  // nothing new to put on disk. The files are fetched because no kept charge was handed over.
  EXPECT_FALSE(first.new_start);
  EXPECT_TRUE(first.fetch);  // the figures are learnt again
  std::vector<Event> finished = during.Events({sim::Finished()});
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + Seconds(kStart));

  // Restarted after a P1 finish, which blanks the file name.
  for (const auto& [name, value] : sim::Finished()) full.insert_or_assign(name, value);
  full.insert_or_assign("gcode_file", "");
  Feed after(saved, kStart + 40min);
  BambuOutcome reconciled = after.Handle(full);
  // With the file name blank, the job's key is only the beginning of the saved one; at a finish
  // that still counts as the same job, so the open run is settled under its first start.
  EXPECT_FALSE(reconciled.new_start);
  ASSERT_EQ(reconciled.events.size(), 1u);
  EXPECT_EQ(reconciled.events[0].dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + Seconds(kStart));

  // The same file printed again is a new run with a start of its own.
  const WallTime again = during.now;
  // The job key is the same as before. What makes this a new run is that a running state follows a
  // finish, and its start is the time read just before this report.
  BambuOutcome rerun = during.Handle(sim::Prepare(testing::kBenchy));
  ASSERT_TRUE(rerun.new_start);
  EXPECT_EQ(rerun.new_start->start, again);
  EXPECT_TRUE(rerun.fetch);
  std::vector<Event> failed = during.Events({sim::Printing(testing::kBenchy, 10), sim::Failed(50348044)});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].dedup_key, std::string(testing::kBambuKey) + "|failed|Benchy|" + Seconds(again));
}

TEST(BambuDetectorTest, ARealPrintRunningThenFinishedIsOneFinish) {
  std::vector<JsonObject> prints = {sim::LoadReport("bambu_x1_pushall_running_hms.json"),
                                    sim::LoadReport("bambu_x1_delta_ams_partial.json")};
  for (JsonObject& line : sim::LoadReportLines("bambu_p1s_delta_minimal.ndjson")) prints.push_back(std::move(line));
  prints.push_back(sim::LoadReport("bambu_p1s_delta_running.json"));
  Feed feed;
  for (const JsonObject& print : prints) EXPECT_TRUE(feed.Handle(print).events.empty());
  BambuOutcome finished = feed.Handle(sim::LoadReport("bambu_x1c_pushall_finish_4ams_mapping.json"));
  // The last state before it was a running one, which is enough for a finish even though the
  // finish names another job than the reports before.
  ASSERT_EQ(finished.events.size(), 1u);
  EXPECT_EQ(finished.events[0].type, "print_finished");
  EXPECT_EQ(finished.events[0].body, "Garden Hose Healer: Male fitting");
  EXPECT_EQ(finished.events[0].dedup_key, std::string(testing::kBambuKey) + "|finish|702383065");
  ASSERT_TRUE(finished.live_job);
  EXPECT_EQ(*finished.live_job, *finished.events[0].job);
  // Its files are asked for: a job of its own.
  ASSERT_TRUE(finished.fetch);
  EXPECT_EQ(finished.fetch->subtask, "Garden Hose Healer: Male fitting");
}

TEST(BambuDetectorTest, ARealRunOutThenAFailureAreToldInOrder) {
  Feed feed;
  const std::vector<Event> events = feed.Events({sim::LoadReport("bambu_h2d_pushall_running_2ams_mapping.json"),
                                                 sim::LoadReport("bambu_a1_delta_pause_ext_spool_runout.json"),
                                                 sim::LoadReport("bambu_p1p_pushall_failed_1ams.json")});
  std::vector<std::string> keys;
  for (const Event& event : events) keys.push_back(event.type + " " + event.dedup_key);
  const std::string key = testing::kBambuKey;
  // The pause is the second report, one minute in, so its window is that of the start: 1728000060
  // / 300 gives 5760000.
  const int64_t window = (std::chrono::floor<std::chrono::seconds>(kStart + 1min).time_since_epoch().count()) / 300;
  // The second report gives two events: Handle queues the change of state before it checks for a
  // run-out, so the pause comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "print_paused " + key + "|pause|9012|" + std::to_string(window),
                      "filament_out " + key + "|runout|9012",
                      // A failed job is not taken up: the start is the job's before.
                      "print_error " + key + "|failed|Fidget Collection|" + Seconds(kStart),
                  }));
}

TEST(BambuDetectorTest, AReportThatWouldOverfillTheStateIsRefusedWhole) {
  Feed feed;
  feed.Handle(sim::Prepare(testing::kBenchy));
  const size_t before = feed.detector.StateBytes();
  BambuState report;
  // The name alone is 71680 bytes, above the limit of 65536. The FAILED beside it would give an
  // event if even part of the report were merged.
  ASSERT_TRUE(ReadReport(
      ToJson(JsonObject{{"print", JsonObject{{"gcode_state", "FAILED"}, {"subtask_name", std::string(70 << 10, 'n')}}}})
          .value(),
      report));
  Result<BambuOutcome> refused = feed.detector.Handle(report, kPrinter, feed.now);
  ASSERT_FALSE(refused);
  // The size is weighed before the merge, and the message opens with the size held so far.
  EXPECT_EQ(refused.error().message().rfind("durum " + std::to_string(before) + " + ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(feed.detector.StateBytes(), before);
  // Read afresh from the merged state, so this shows that neither the name nor the FAILED of the
  // refused report got in.
  ReportFacts facts;
  ReadReportFacts(feed.detector.State(), facts);
  EXPECT_EQ(facts.subtask, "Benchy");
  EXPECT_EQ(facts.gstate, "PREPARE");
  // The state goes on as before.
  EXPECT_EQ(feed.Types({sim::Failed(50348044)}), std::vector<std::string>{"print_error"});
}

}  // namespace
}  // namespace vigla
