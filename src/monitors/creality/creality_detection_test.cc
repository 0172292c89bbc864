#include <gtest/gtest.h>

#include "monitors/creality/creality_monitor.h"
#include "monitors/creality/creality_test_support.h"

namespace vigla::testing {
namespace {

using sim::CrealityPrinterSim;

constexpr char kFile[] = "Body14_PLA_25m52s.gcode";
// The fake clock's wall time at start, in Unix seconds.
constexpr int64_t kStart = 1728000000;
// How a run first seen printing then is named.
constexpr char kSeenAtStart[] = "@2024-10-04T00:00:00Z";

// The fallback text turns a failed conversion into a readable mismatch instead of a crash.
std::string Json(const JsonObject& object) { return ToJson(object).value_or("<not JSON>"); }

using CrealityDetectionTest = CrealityTest;

TEST_F(CrealityDetectionTest, FinishedJobWeighsItsFilamentLength) {
  Pair k1 = Connected();
  Push(k1, sim::JobStarted(kJobPath, 1552));
  Push(k1, sim::JobProgress(50, 760, 792, 500), {.numbers_as_text = true});
  Push(k1, sim::JobFinished(1530, 1000));

  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& finished = events[0];
  EXPECT_EQ(finished.type, "print_finished");
  EXPECT_EQ(finished.printer_id, "printer-CR0001");
  EXPECT_EQ(finished.printer_name, "K1C Atölye");
  // 1.24 g/cm³ × 100 cm × π × (0.0875 cm)² = 2.9825 g
  EXPECT_EQ(finished.body, "Body14_PLA_25m52s.gcode · 3 g");
  EXPECT_EQ(finished.slot, "");
  // The run is known by its file and the moment it was first seen printing.
  EXPECT_EQ(finished.dedup_key, std::string("creality:CR0001|finish|") + kJobPath + kSeenAtStart);
  ASSERT_NE(finished.job, nullptr);
  EXPECT_EQ(Json(*finished.job),
            R"({"estimatedGrams":0,"filaments":[{"grams":2.98,"index":1,"slot":"main"}],)"
            R"("name":"Body14_PLA_25m52s.gcode","printSeconds":1530,"progress":100,"status":"finished",)"
            R"("usedGrams":2.98})");
  EXPECT_TRUE(finished.job->at("printSeconds").IsInteger());
  EXPECT_TRUE(finished.job->at("filaments").AsArray()[0].AsObject().at("index").IsInteger());
  // The live job that goes with the finish is the event's job.
  ASSERT_FALSE(LiveJobs().empty());
  EXPECT_EQ(LiveJobs().back().first, "printer-CR0001");
  EXPECT_EQ(LiveJobs().back().second, *finished.job);
  // Its history row, with the filament's grams from its one holder.
  Result<HistoryPage> history = hub_.Hub().History().Runs({}, 0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(history->runs[0].outcome, "finished");
  EXPECT_EQ(history->runs[0].filaments, (std::vector<RunFilament>{{"", "", "main", 2.98}}));
}

TEST_F(CrealityDetectionTest, FinishWithoutLengthFallsBackToHistoryThenEstimate) {
  struct Case {
    std::string name;
    bool history;   // the printer's history holds the job with 2000 mm
    bool estimate;  // its file list gives 12.4 g for the file
    std::string body;
    double used_grams;
    size_t filaments;
  } cases[] = {
      {"history", true, true, std::string(kFile) + " · 6 g", 5.97, 1},  // 5.965 g
      {"estimate", false, true, std::string(kFile) + " · 12 g", 0, 0},
      {"nothing", false, false, kFile, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair k1 = Connected(K1C("CR-" + c.name), [&](CrealityPrinterSim& printer) {
      if (c.history) printer.AddHistoryEntry(sim::HistoryEntry(kJobPath, 2000, 1530));
      // Another job's entry and the firmware's empty weight are not learnt.
      printer.AddHistoryEntry(sim::HistoryEntry("/usr/data/printer_data/gcodes/other.gcode", 0, 10));
      JsonArray files = {JsonObject{{"name", "3DBenchy.gcode"}, {"filamentWeight", ""}}};
      if (c.estimate) files.push_back(sim::FileEntry(kJobPath, 12.4, 1552));
      printer.SetFileList(files);
    });
    const size_t before = Events().size();
    Push(k1, sim::JobStarted(kJobPath, 1552));
    Push(k1, sim::JobFinished(1530, 0));
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), before + 1);
    const Event& finished = events.back();
    EXPECT_EQ(finished.body, c.body);
    EXPECT_EQ(finished.job->at("usedGrams"), JsonValue(c.used_grams));
    EXPECT_EQ(finished.job->at("filaments").AsArray().size(), c.filaments);
    EXPECT_EQ(finished.job->at("estimatedGrams"), JsonValue(c.estimate ? 12.4 : 0.0));
  }
}

TEST_F(CrealityDetectionTest, FinishNeedsAJobSeenPrinting) {
  // The first state after start-up says finished: that job ended unseen.
  Pair k1 = Connected(K1C(), [](CrealityPrinterSim& printer) { printer.Push(sim::JobFinished(1530, 1000)); });
  // None of these finishes follows state 1, so going from 0 to 2 counts no more than starting at
  // 2.
  Push(k1, JsonObject{{"state", 2}});
  Push(k1, JsonObject{{"state", 0}});
  Push(k1, JsonObject{{"state", 2}});
  EXPECT_TRUE(Events().empty());
}

TEST_F(CrealityDetectionTest, FinishIsSeenAcrossAReconnection) {
  Pair k1 = Connected();
  Push(k1, sim::JobStarted(kJobPath, 1552));
  k1.printer->DropConnections();
  // The job ends while the monitor is away; the printer's state on the next
  // connection tells.
  k1.printer->Push(sim::JobFinished(1530, 1000));
  ASSERT_TRUE(NextWaitIs(2s));
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  EXPECT_EQ(Events()[0].type, "print_finished");
  EXPECT_EQ(Events()[0].body, std::string(kFile) + " · 3 g");
}

TEST_F(CrealityDetectionTest, TwoRunsOfOneFileAreToldApart) {
  // A farm prints one file all day: runs that end in the same minute of
  // their job, or stop on the same error, are still two runs.
  struct Case {
    std::string name;
    JsonObject end;
    std::string type;
  } cases[] = {
      {"finish", sim::JobFinished(1530, 1000), "print_finished"},
      {"error", sim::PrinterError(2002), "print_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair k1 = Connected(K1C("CR-" + c.name));
    const size_t before = Events().size();
    for (int run = 0; run < 2; ++run) {
      Push(k1, sim::JobStarted(kJobPath, 1552));
      Push(k1, c.end);
      Push(k1, sim::PrinterError(0));
      Push(k1, JsonObject{{"state", 0}});
      clock_.Advance(30min);
    }
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].type, c.type);
    EXPECT_EQ(events[before + 1].type, c.type);
    EXPECT_NE(events[before].dedup_key, events[before + 1].dedup_key);
  }
}

TEST_F(CrealityDetectionTest, ARunOfThePrinterNamedByItsStartTimeKeepsThatName) {
  Pair k1 = Connected();
  JsonObject started = sim::JobStarted(kJobPath, 1552);
  started.insert_or_assign("printId", "");
  started.insert_or_assign("printStartTime", 1792915744);
  Push(k1, started);
  Push(k1, sim::JobFinished(1530, 1000));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].dedup_key, "creality:CR0001|finish|#1792915744");
  std::optional<RunStart> run = hub_.Hub().LastRun("creality:CR0001");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->identity, "#1792915744");
  EXPECT_EQ(run->outcome, "finished");
  // The history's figures of the run.
  EXPECT_EQ(run->name, kFile);
  EXPECT_EQ(run->print_seconds, 1530);
  EXPECT_NEAR(run->total_grams, 2.98, 0.005);
}

TEST_F(CrealityDetectionTest, FilamentSensorGivesRunOutWhilePrintingAndSpoolChangeAlways) {
  Pair k1 = Connected();
  Push(k1, sim::FilamentRunOut());  // idle: nothing ran out of a job
  Push(k1, sim::FilamentLoaded());  // but a spool was changed
  Push(k1, sim::JobStarted(kJobPath, 1552));
  Push(k1, sim::FilamentRunOut());
  Push(k1, sim::FilamentRunOut());  // unchanged: nothing new
  clock_.Advance(61s);              // a later minute for the second change
  k1.monitor->SetPrinter([] {
    PrinterInfo renamed = K1C();
    renamed.name = "Raf 2";
    return renamed;
  }());
  Push(k1, sim::FilamentLoaded(), {.in_params = true, .numbers_as_text = true});

  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "spool_changed");
  EXPECT_EQ(events[0].body, "K1C Atölye: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(events[0].slot, "main");
  EXPECT_EQ(events[0].dedup_key, "creality:CR0001|swap|" + std::to_string(kStart / 60));
  EXPECT_EQ(events[1].type, "filament_out");
  EXPECT_EQ(events[1].body, kFile);
  EXPECT_EQ(events[1].slot, "");
  EXPECT_EQ(events[1].dedup_key,
            std::string("creality:CR0001|runout|") + kJobPath + kSeenAtStart + "|" + std::to_string(kStart / 600));
  EXPECT_EQ(events[2].type, "spool_changed");
  EXPECT_EQ(events[2].printer_name, "Raf 2");
  EXPECT_EQ(events[2].body, "Raf 2: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(events[2].dedup_key, "creality:CR0001|swap|" + std::to_string((kStart + 61) / 60));
}

TEST_F(CrealityDetectionTest, RepeatedRunOutInTheSameTenMinutesIsOneEvent) {
  Pair k1 = Connected();
  Push(k1, sim::JobStarted(kJobPath, 1552));
  for (int i = 0; i < 3; ++i) {
    Push(k1, sim::FilamentRunOut());
    Push(k1, sim::FilamentLoaded());
    clock_.Advance(60s);  // each spool change in a minute of its own
  }
  int run_outs = 0, changes = 0;
  for (const Event& e : Events()) {
    run_outs += e.type == "filament_out";
    changes += e.type == "spool_changed";
  }
  EXPECT_EQ(run_outs, 1);
  EXPECT_EQ(changes, 3);
}

TEST_F(CrealityDetectionTest, ErrorCodeChangesBecomeEvents) {
  Pair k1 = Connected();
  Push(k1, sim::JobStarted(kJobPath, 1552));
  struct Step {
    JsonValue err;
    const char* expect_body;  // nullptr: no event
  } steps[] = {
      {JsonObject{{"errcode", 1001}, {"key", 1}}, "Hata kodu 1001"},
      {JsonObject{{"errcode", 1001}, {"key", 2}}, nullptr},
      {JsonObject{{"errcode", "1002"}}, "Hata kodu 1002"},
      {JsonObject{{"errcode", 0}}, nullptr},
      {JsonObject{{"errcode", 1001}}, nullptr},  // same code, same run: already seen
      {JsonValue("2001"), nullptr},              // not an object: no error
      {JsonObject{{"key", 5}}, nullptr},         // no code
      {JsonValue(nullptr), nullptr},
      {JsonObject{{"errcode", ""}}, nullptr},
      {JsonObject{{"errcode", 2001.7}}, "Hata kodu 2001"},
  };
  for (const Step& step : steps) {
    const size_t before = Events().size();
    Push(k1, JsonObject{{"err", step.err}});
    std::vector<Event> events = Events();
    if (step.expect_body == nullptr) {
      EXPECT_EQ(events.size(), before) << Json(JsonObject{{"err", step.err}});
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << step.expect_body;
    EXPECT_EQ(events.back().type, "print_error");
    EXPECT_EQ(events.back().body, step.expect_body);
  }
  EXPECT_EQ(Events()[0].dedup_key, std::string("creality:CR0001|err|1001|") + kJobPath + kSeenAtStart);
}

TEST_F(CrealityDetectionTest, LiveJobIsPushedAtMostOnceAMinuteWhilePrinting) {
  poll_active_ = poll_idle_ = 1h;  // only the messages below run detection
  Pair k1 = Connected();
  EXPECT_TRUE(LiveJobs().empty());  // idle: no live job
  Push(k1, sim::JobStarted(kJobPath, 1552));
  ASSERT_EQ(LiveJobs().size(), 1u);
  EXPECT_EQ(Json(LiveJobs()[0].second),
            R"({"estimatedGrams":0,"filaments":[],"name":"Body14_PLA_25m52s.gcode","printSeconds":0,)"
            R"("progress":0,"status":"printing","usedGrams":0})");
  clock_.Advance(30s);
  Push(k1, sim::JobProgress(2, 30, 1522, 100));
  clock_.Advance(30s);  // exactly a minute: not more than one
  Push(k1, sim::JobProgress(4, 60, 1492, 200));
  EXPECT_EQ(LiveJobs().size(), 1u);
  clock_.Advance(1s);
  Push(k1, sim::JobProgress(5, 61, 1491, 250));
  ASSERT_EQ(LiveJobs().size(), 2u);
  EXPECT_EQ(LiveJobs()[1].second.at("progress"), JsonValue(5.0));
  EXPECT_EQ(LiveJobs()[1].second.at("usedGrams"), JsonValue(0.75));  // 0.7456 g
  Push(k1, sim::JobFinished(1530, 1000));
  EXPECT_EQ(LiveJobs().size(), 3u);  // the finish brings its own
}

TEST_F(CrealityDetectionTest, ARunThatEndsUnseenIsIdleAndTheNextJobIsTheAccountsAtItsStart) {
  poll_active_ = poll_idle_ = 1h;  // only the messages below run detection
  Pair k1 = Connected();
  Push(k1, sim::JobStarted(kJobPath, 1552));
  Push(k1, sim::JobProgress(40, 600, 900, 400));
  // Idle part-way, with nothing that says how the job ended (the board
  // restarted, say).
  Push(k1, JsonObject{{"state", 0}, {"deviceState", 0}});
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(LiveJobs().size(), 2u);
  EXPECT_EQ(Json(LiveJobs()[1].second),
            R"({"estimatedGrams":0,"filaments":[{"grams":1.19,"index":1,"slot":"main"}],)"
            R"("name":"Body14_PLA_25m52s.gcode","printSeconds":600,"progress":40,"status":"idle","usedGrams":1.19})");
  // Seconds later, well within the interval of a running print's live jobs.
  Push(k1, sim::JobStarted("/usr/data/printer_data/gcodes/Kapak_PLA_20m.gcode", 1200));
  ASSERT_EQ(LiveJobs().size(), 3u);
  EXPECT_EQ(LiveJobs()[2].second.at("status"), JsonValue("printing"));
  EXPECT_EQ(LiveJobs()[2].second.at("name"), JsonValue("Kapak_PLA_20m.gcode"));
  std::optional<RunStart> run = hub_.Hub().LastRun("creality:CR0001");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name, "Kapak_PLA_20m.gcode");
  EXPECT_TRUE(Events().empty());
}

TEST_F(CrealityDetectionTest, SummaryOfAPrinterNeverReached) {
  auto monitor = std::make_shared<CrealityMonitor>(K1C(), hub_.Hub(), kActive, kIdle, loop_.Executor(), clock_);
  EXPECT_EQ(Json(monitor->Summary()),
            R"({"attention":"Bağlanılıyor…","colors":[],"filaments":[],"file":"","grams":0,"ip":"127.0.0.1",)"
            R"("kind":"Creality","lastSeen":0,"name":"K1C Atölye","offlineReason":"","progress":0,)"
            R"("remainingMinutes":0,"status":"offline","usedGrams":0})");
}

TEST_F(CrealityDetectionTest, SummaryFollowsTheJob) {
  PrinterInfo petg = K1C();
  petg.density = 1.27;
  Pair k1 = Connected(petg);
  Push(k1, sim::JobStarted(kJobPath, 1552));
  // As the K1 SE sends its first message while printing: numbers as texts.
  Push(k1, sim::JobProgress(58, 1272, 767, 2654), {.numbers_as_text = true});
  clock_.Advance(3s);
  Push(k1, JsonObject{{"printProgress", 58.5}});
  EXPECT_EQ(Json(k1.monitor->Summary()),
            R"({"attention":"","bedTemp":22,"colors":[],"filaments":[{"colorHex":"","grams":8.1,"material":""}],)"
            R"("file":"Body14_PLA_25m52s.gcode","grams":8.1,"ip":"127.0.0.1","kind":"Creality",)"
            R"("lastSeen":1728000003,"name":"K1C Atölye","nozzleTemp":21.5,"offlineReason":"","progress":58.5,)"
            R"("remainingMinutes":12,)"
            R"("status":"printing","usedGrams":8.1})");

  // Finished: nothing remains, whatever the printer still says.
  Push(k1, sim::JobFinished(2039, 4990));
  Push(k1, JsonObject{{"printLeftTime", 600}});
  JsonObject summary = k1.monitor->Summary();
  EXPECT_EQ(summary.at("status"), JsonValue("finished"));
  EXPECT_EQ(summary.at("remainingMinutes"), JsonValue(int64_t{0}));
  EXPECT_EQ(summary.at("grams"), JsonValue(15.2));  // 15.24 g
}

}  // namespace
}  // namespace vigla::testing
