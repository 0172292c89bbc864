// What the monitor makes of report sequences, fed straight to its report
// handler; the MQTT road to it is tested in bambu_monitor_test.cc.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <future>
#include <thread>

#include "base/data_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "base/wall_time.h"
#include "events/testing/recording_hub.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/bambu/kept_charge.h"
#include "monitors/testing/bambu_sample.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

std::string Report(const JsonObject& print) { return ToJson(JsonObject{{"print", print}}).value(); }

class DetectionTest : public ::testing::Test {
 protected:
  DetectionTest() {
    SetupLog(paths_.log);
    // Job files are looked for where nothing answers: the figures stay unknown.
    BambuEnvironment env(io_.get_executor(), clock_, workers_, paths_);
    env.ftps.port = static_cast<uint16_t>(FreeLoopbackPort());
    monitor_ = BambuMonitor::Create(
        PrinterInfo{"printer-1", "Atölye P1S", "bambu", "127.0.0.1", "12345678", testing::kBambuSerial}, hub_.Hub(),
        env);
  }

  void Feed(const JsonObject& print) { monitor_->OnMessage(Report(print)); }
  void Feed(const std::string& payload) { monitor_->OnMessage(payload); }

  std::vector<Event> Events() const { return hub_.Events(); }
  std::vector<std::string> Types() const { return hub_.Types(); }
  std::vector<std::pair<std::string, JsonObject>> LiveJobs() const { return hub_.LiveJobs(); }
  std::string LogText() { return ReadFile(dir_.File("vigla.log")).value_or(""); }
  // The clock's time in whole seconds: what tells runs of one file apart.
  std::string Now() const { return std::to_string(UnixSeconds(clock_.WallNow())); }
  // A new monitor of the same printer over the same data folder, as after a
  // restart of the agent.
  void Restart() {
    BambuEnvironment env(io_.get_executor(), clock_, workers_, paths_);
    env.ftps.port = static_cast<uint16_t>(FreeLoopbackPort());
    const PrinterInfo printer = monitor_->Printer();
    // The agent stops before it starts again.
    monitor_->Stop();
    monitor_ = BambuMonitor::Create(printer, hub_.Hub(), env);
  }

  TempDir dir_;
  const DataPaths paths_{dir_.Path()};
  FakeClock clock_;
  asio::io_context io_;
  RecordingHub hub_{dir_.File("vigla.db"), clock_};
  // Joined before the hub goes: job-file tasks may still be running.
  WorkerPool workers_{1};
  std::shared_ptr<BambuMonitor> monitor_;
};

TEST_F(DetectionTest, FinishBeforeTheFiguresArriveSaysTheJobNameAlone) {
  const std::string start = Now();
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  Feed(sim::Finished());
  Feed(sim::Finished());
  ASSERT_EQ(Types(), std::vector<std::string>{"print_finished"});
  const Event finished = Events()[0];
  EXPECT_EQ(finished.body, "Benchy");
  // A LAN print has no task id: the subtask name and its start stand in.
  EXPECT_EQ(finished.dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + start);
  EXPECT_EQ(finished.printer_id, "printer-1");
  EXPECT_EQ(finished.printer_name, "Atölye P1S");
  ASSERT_NE(finished.job, nullptr);
  EXPECT_EQ(finished.job->at("status"), JsonValue("finished"));
  EXPECT_EQ(finished.job->at("usedGrams"), JsonValue(0.0));
  // Written as the job was taken up, began to print and finished; the
  // progress alone and the repeated finish wrote nothing.
  std::vector<std::string> statuses;
  for (const auto& [id, job] : LiveJobs()) statuses.push_back(TextMember(job, "status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"idle", "printing", "finished"}));
  EXPECT_EQ(LiveJobs().back().first, "printer-1");
  EXPECT_EQ(LiveJobs().back().second, *finished.job);
}

TEST_F(DetectionTest, TheFirstReportIsABaseline) {
  Feed(sim::LoadReport("bambu_x1c_pushall_finish_4ams_mapping.json"));
  EXPECT_TRUE(Events().empty());
  // The finished job's files are still looked for, so its figures can be known.
  EXPECT_TRUE(Eventually([&] {
    return LogText().find(
               "İş dosyası yerel ağdan okunamadı (Atölye P1S): Garden Hose Healer: Male fitting "
               "[plate_1.gcode]") != std::string::npos;
  })) << LogText();
}

TEST_F(DetectionTest, TheSameFilePrintedAgainIsANewJob) {
  std::vector<std::string> starts;
  for (int run = 0; run < 2; ++run) {
    starts.push_back(Now());
    Feed(sim::Prepare(testing::kBenchy));
    Feed(sim::Printing(testing::kBenchy, 50));
    Feed(sim::Failed(50348044));
    clock_.Advance(10min);
    starts.push_back(Now());
    Feed(sim::Prepare(testing::kBenchy));
    Feed(sim::Printing(testing::kBenchy, 50));
    Feed(sim::Finished());
    clock_.Advance(1h);
  }
  ASSERT_EQ(Types(), (std::vector<std::string>{"print_error", "print_finished", "print_error", "print_finished"}));
  for (size_t i = 0; i < 4; ++i) {
    const std::string kind = i % 2 == 0 ? "|failed|" : "|finish|";
    EXPECT_EQ(Events()[i].dedup_key, std::string(testing::kBambuKey) + kind + "Benchy|" + starts[i]);
  }
}

TEST_F(DetectionTest, ARestartKeepsTheStartOfTheJobThatRan) {
  const std::string start = Now();
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  clock_.Advance(20min);
  Restart();
  // The full report that the new connection asks for.
  JsonObject full = sim::Prepare(testing::kBenchy);
  for (const auto& [name, value] : sim::Printing(testing::kBenchy, 70)) full.insert_or_assign(name, value);
  Feed(full);
  Feed(sim::Finished());
  ASSERT_EQ(Types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(Events()[0].dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + start);
  // Restarted after the finish, which a P1 reports with the file name
  // blanked: still the same job, with the same start.
  clock_.Advance(20min);
  Restart();
  for (const auto& [name, value] : sim::Finished()) full.insert_or_assign(name, value);
  full.insert_or_assign("gcode_file", "");
  Feed(full);
  EXPECT_EQ(Types(), std::vector<std::string>{"print_finished"});
  // What was kept is the printer's run in the database.
  std::optional<RunStart> run = hub_.Hub().LastRun(testing::kBambuKey);
  ASSERT_TRUE(run);
  EXPECT_EQ(std::to_string(UnixSeconds(run->started)), start);
  EXPECT_EQ(run->outcome, "finished");
}

// The full report that a new connection asks for, with `state` over the
// job's.
JsonObject FullReport(const JsonObject& state) {
  JsonObject full = sim::Prepare(testing::kBenchy);
  for (const auto& [name, value] : sim::Printing(testing::kBenchy, 70)) full.insert_or_assign(name, value);
  for (const auto& [name, value] : state) full.insert_or_assign(name, value);
  return full;
}

TEST_F(DetectionTest, AJobThatEndedWhileTheAgentWasStoppedIsToldOnceAfterTheStart) {
  struct Case {
    std::string name;
    JsonObject end;
    std::string type;
  } cases[] = {
      {"finish", sim::Finished(), "print_finished"},
      {"failure", sim::Failed(0x0300'8001), "print_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Events().size();
    const std::string start = Now();
    Feed(sim::Prepare(testing::kBenchy));
    Feed(sim::Printing(testing::kBenchy, 50));
    clock_.Advance(20min);
    Restart();
    Feed(FullReport(c.end));
    ASSERT_EQ(Events().size(), before + 1);
    EXPECT_EQ(Events().back().type, c.type);
    EXPECT_NE(Events().back().dedup_key.find("|Benchy|" + start), std::string::npos);
    // Told, and so not again after another restart.
    Restart();
    Feed(FullReport(c.end));
    EXPECT_EQ(Events().size(), before + 1);
    clock_.Advance(1h);
  }
}

TEST_F(DetectionTest, AnEndAfterAStartWaitsForTheReportThatNamesTheJob) {
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  Restart();
  // A change that reached the new connection before the full report: the
  // H2C's cancel names no file and says layer 0.
  const JsonObject cancel{{"gcode_state", "FAILED"}, {"mc_percent", 0},           {"layer_num", 0},
                          {"print_error", 0},        {"fail_reason", "50348044"}, {"stg_cur", 255}};
  Feed(cancel);
  EXPECT_TRUE(Events().empty());
  Feed(FullReport(cancel));
  ASSERT_EQ(Types(), std::vector<std::string>{"print_error"});
  EXPECT_TRUE(Events()[0].cancelled);
  EXPECT_EQ(Events()[0].body, testing::kBenchy.subtask_name);
}

TEST_F(DetectionTest, AFilePrintedAgainWhileTheAgentWasStoppedIsANewRun) {
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  Feed(sim::Finished());
  Restart();
  clock_.Advance(2h);
  // Printing the same LAN file again when the agent comes back.
  const std::string again = Now();
  Feed(FullReport({}));
  Feed(sim::Finished());
  ASSERT_EQ(Types(), (std::vector<std::string>{"print_finished", "print_finished"}));
  EXPECT_EQ(Events()[1].dedup_key, std::string(testing::kBambuKey) + "|finish|Benchy|" + again);
}

TEST_F(DetectionTest, ARunThatIsGoneAfterARestartEndsUnknownAndTellsNothing) {
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  Restart();
  Feed(FullReport({{"gcode_state", "IDLE"}}));
  EXPECT_TRUE(Events().empty());
  std::optional<RunStart> run = hub_.Hub().LastRun(testing::kBambuKey);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "unknown");
}

// A restarted agent takes the open run's figures and how far it got from
// the ledger rather than from the printer's files; a run that then ends
// unseen, its job still the printer's, keeps what it had taken in its
// history row.
TEST_F(DetectionTest, ARestartTakesTheOpenRunsFiguresFromTheLedger) {
  const std::string missing = "İş dosyası yerel ağdan okunamadı (Atölye P1S): Benchy";
  // Every fetch posted so far has run (and logged) once this returns.
  auto fetches = [&] {
    std::promise<void> done;
    workers_.Post([&done] { done.set_value(); });
    done.get_future().wait();
    size_t n = 0;
    for (size_t at = LogText().find(missing); at != std::string::npos; at = LogText().find(missing, at + 1)) ++n;
    return n;
  };
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 50));
  ASSERT_EQ(fetches(), 1u);
  // The figures as a fetch keeps them (nothing serves the files here).
  std::optional<RunStart> run = hub_.Hub().LastRun(testing::kBambuKey);
  ASSERT_TRUE(run);
  const SliceInfo figures{10, {{1, "PLA", "#FFFFFF", 10, 3.3}}, std::nullopt};
  hub_.Hub().KeepCharge(ChargeOfFigures(testing::kBambuKey, run->identity, figures));

  Restart();
  Feed(FullReport({{"gcode_state", "IDLE"}, {"mc_percent", 0}}));
  EXPECT_EQ(fetches(), 1u) << "fetched again";
  EXPECT_TRUE(Events().empty());
  Result<HistoryPage> history = hub_.Hub().History().Runs({}, 0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(history->runs[0].outcome, "unknown");
  // Half of it, by the progress it was last seen printing at.
  EXPECT_DOUBLE_EQ(history->runs[0].total_grams, 5);
  EXPECT_EQ(history->runs[0].filaments, (std::vector<RunFilament>{{"PLA", "#FFFFFF", "", 5}}));
}

TEST_F(DetectionTest, ACancelIsToldAsACancelAndAFailureAsAFailure) {
  struct Case {
    std::string capture;
    bool cancelled;
    std::string title;
    std::string outcome;
  } cases[] = {
      // "print_error" 0 and "fail_reason" "50348044": the user cancelled.
      {"bambu_h2c_pushall_failed_mapping_65535.json", true, "Baskı iptal edildi — Atölye P1S", "cancelled"},
      {"bambu_p1p_pushall_failed_1ams.json", false, "Baskı hata verdi — Atölye P1S", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    auto failures = [&] {
      std::vector<Event> found;
      for (const Event& event : Events()) {
        if (event.type == kPrintError) found.push_back(event);
      }
      return found;
    };
    const size_t before = failures().size();
    // The printer's own report while the job still ran, then its end.
    const JsonObject failed = sim::LoadReport(c.capture);
    JsonObject running = failed;
    running.insert_or_assign("gcode_state", "RUNNING");
    running.insert_or_assign("fail_reason", "0");
    running.insert_or_assign("print_error", 0);
    running.insert_or_assign("mc_percent", 40);
    Feed(running);
    Feed(failed);
    ASSERT_EQ(failures().size(), before + 1);
    const Event event = failures().back();
    EXPECT_EQ(event.cancelled, c.cancelled);
    EXPECT_EQ(event.Title("tr"), c.title);
    EXPECT_EQ(event.body, TextMember(failed, "subtask_name"));
    // The event carries the job map, and the account's live job leaves
    // "printing" with it, whether or not the job's figures were read.
    ASSERT_NE(event.job, nullptr);
    ASSERT_FALSE(LiveJobs().empty());
    EXPECT_EQ(LiveJobs().back().second, *event.job);
    EXPECT_EQ(LiveJobs().back().second.at("status"), JsonValue("failed"));
    std::optional<RunStart> run = hub_.Hub().LastRun(testing::kBambuKey);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->outcome, c.outcome);
    EXPECT_EQ(run->name, event.body);
    Feed(JsonObject{{"gcode_state", "IDLE"}});
    clock_.Advance(1h);
  }
}

TEST_F(DetectionTest, FailureAfterAnyStateButNotAsTheFirstReport) {
  Feed(sim::Failed(50348044));
  EXPECT_TRUE(Events().empty());
  sim::SimJob cloud{"Vase", "/data/Metadata/plate_2.gcode", "702383065", 60};
  Feed(sim::Prepare(cloud));
  Feed(sim::Failed(50348044));
  ASSERT_EQ(Types(), std::vector<std::string>{"print_error"});
  EXPECT_EQ(Events()[0].body, "Vase");
  EXPECT_EQ(Events()[0].dedup_key, std::string(testing::kBambuKey) + "|failed|702383065");
}

TEST_F(DetectionTest, APauseIsToldOncePerFiveMinuteWindow) {
  const std::string start = Now();
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 10));
  Feed(sim::PausedByUser());
  Feed(sim::Printing(testing::kBenchy, 11));
  Feed(sim::PausedByUser());
  ASSERT_EQ(Types(), std::vector<std::string>{"print_paused"});
  const int64_t window =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count() / 300;
  EXPECT_EQ(Events()[0].dedup_key,
            std::string(testing::kBambuKey) + "|pause|Benchy|" + start + "|" + std::to_string(window));
  clock_.Advance(300s);
  Feed(sim::Printing(testing::kBenchy, 12));
  Feed(sim::PausedByUser());
  EXPECT_EQ(Types(), (std::vector<std::string>{"print_paused", "print_paused"}));
  // A pause that does not come from printing says nothing.
  Feed(sim::Prepare(sim::SimJob{"Other", "Other.gcode.3mf", "0", 5}));
  Feed(sim::PausedByUser());
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(DetectionTest, RunOutIsToldOncePerJob) {
  const std::string start = Now();
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 30));
  Feed(sim::RanOut());
  Feed(sim::RanOut());
  ASSERT_EQ(Types(), (std::vector<std::string>{"print_paused", "filament_out"}));
  EXPECT_EQ(Events()[1].dedup_key, std::string(testing::kBambuKey) + "|runout|Benchy|" + start);
  EXPECT_EQ(Events()[1].body, "Benchy");
  // Stage 6 outside printing or pausing is not a run-out.
  Feed(sim::Prepare(sim::SimJob{"Other", "Other.gcode.3mf", "0", 5}));
  Feed(JsonObject{{"stg_cur", 6}});
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(DetectionTest, AnA1ExternalSpoolRunOutIsARunOut) {
  // A real X1 report while printing, then a real A1 pause delta: the
  // external spool's run-out error, without stage 6.
  Feed(sim::LoadReport("bambu_x1_pushall_running_hms.json"));
  Feed(sim::LoadReport("bambu_a1_delta_pause_ext_spool_runout.json"));
  Feed(sim::LoadReport("bambu_a1_delta_pause_ext_spool_runout.json"));
  ASSERT_EQ(Types(), (std::vector<std::string>{"print_paused", "filament_out"}));
  EXPECT_EQ(Events()[0].dedup_key.rfind(std::string(testing::kBambuKey) + "|pause|724977923|", 0), 0u);
  EXPECT_EQ(Events()[1].body, "CyberBrick Gridfinity Organizer Box");
  EXPECT_EQ(Events()[1].dedup_key, std::string(testing::kBambuKey) + "|runout|724977923");
}

TEST_F(DetectionTest, RunOutErrorsAndStageSixAreOneRunOut) {
  struct Case {
    const char* name;
    JsonObject pause;
  } cases[] = {
      {"P1 error alone", JsonObject{{"gcode_state", "PAUSE"}, {"print_error", 50364420}}},
      {"A1 error as text", JsonObject{{"gcode_state", "PAUSE"}, {"print_error", "50364437"}}},
      {"error and stage 6", sim::RanOut()},
  };
  int job = 0;
  for (const Case& c : cases) {
    const sim::SimJob printed{"Job " + std::to_string(++job), "Job.gcode.3mf", std::to_string(700000000 + job), 30};
    Feed(sim::Prepare(printed));
    Feed(sim::Printing(printed, 30));
    const size_t before = Events().size();
    Feed(c.pause);
    Feed(JsonObject{{"stg_cur", 6}});
    Feed(sim::Printing(printed, 31));
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), before + 2) << c.name;
    EXPECT_EQ(events[before + 1].type, "filament_out") << c.name;
    EXPECT_EQ(events[before + 1].body, printed.subtask_name) << c.name;
    EXPECT_EQ(events[before + 1].dedup_key, std::string(testing::kBambuKey) + "|runout|" + printed.task_id) << c.name;
  }
  // Another error is no run-out.
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Printing(testing::kBenchy, 30));
  Feed(JsonObject{{"gcode_state", "PAUSE"}, {"print_error", 50348044}});
  EXPECT_EQ(Types().back(), "print_paused");
}

TEST_F(DetectionTest, WarningsAreFilteredAndToldOnce) {
  // Present in the first report: old news, whatever their kind.
  Feed(sim::Warnings({{0x05000200, 0x00020001}, {0x0C000300, 0x00030007}}));
  const std::string start = Now();
  Feed(sim::Prepare(testing::kBenchy));
  Feed(sim::Warnings({{0x05000200, 0x00020001},
                      {0x07000100, 0x00010004},  // fatal: told
                      {0x05000200, 0x00030001},  // common: not told
                      {0x05000500, 0x00010007},  // raised at every start: not told
                      {0, 0}}));
  Feed(sim::Warnings({{0x07000100, 0x00010004}}));
  Feed(sim::Warnings({}));
  Feed(sim::Warnings({{0x07000100, 0x00010004}, {0x08000300, 0x00020002}}));
  ASSERT_EQ(Types(), (std::vector<std::string>{"hms", "hms"}));
  EXPECT_EQ(Events()[0].body, "HMS 0700_0100_0001_0004");
  EXPECT_EQ(Events()[0].dedup_key,
            std::string(testing::kBambuKey) + "|hms|0700_0100_0001_0004|Benchy|" + start + "|" + Now());
  EXPECT_EQ(Events()[1].body, "HMS 0800_0300_0002_0002");
}

TEST_F(DetectionTest, AFirstDeltaWithoutWarningsLeavesTheBaselineToTheFullReport) {
  // The real P1S delta, then the full report that the connection asked
  // for, a serious warning already showing in it.
  Feed(sim::LoadReportLines("bambu_p1s_delta_minimal.ndjson").at(0));
  JsonObject full = sim::LoadReport("bambu_x1_pushall_running_hms.json");
  full.insert_or_assign("hms", sim::Warnings({{0x07000100, 0x00010004}}).at("hms"));
  Feed(full);
  EXPECT_TRUE(Events().empty());
  Feed(sim::Warnings({{0x07000100, 0x00010004}, {0x08000300, 0x00020002}}));
  ASSERT_EQ(Types(), std::vector<std::string>{"hms"});
  EXPECT_EQ(Events()[0].body, "HMS 0800_0300_0002_0002");
}

TEST_F(DetectionTest, AnUntaggedSpoolInAnEmptySlotAsksWhichSpoolItIs) {
  JsonObject ams = ParseJson(R"({"tray_exist_bits":"3","ams":[{"id":"0","tray":[
      {"id":"0","tray_uuid":"A5D66E2375254E10AA0414CB8E301B3C"},{"id":"1"},{"id":"2"},{"id":"3"}]}]})")
                       .value()
                       .AsObject();
  Feed(JsonObject{{"ams", ams}});
  JsonObject inserted = sim::SpoolInserted(ams, 0, 2, "00000000000000000000000000000000");
  Feed(inserted);
  ASSERT_EQ(Types(), std::vector<std::string>{"spool_changed"});
  const Event asked = Events()[0];
  EXPECT_EQ(asked.slot, "2");
  EXPECT_EQ(asked.body, "Atölye P1S · A3: hangi makarayı taktın? Uygulamada seç.");
  const int64_t minute =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count() / 60;
  EXPECT_EQ(asked.dedup_key, std::string(testing::kBambuKey) + "|slot|2|" + std::to_string(minute));

  // A tagged spool tells the printer what it is; a removal says nothing.
  JsonObject tagged = sim::SpoolInserted(*ObjectMember(inserted, "ams"), 0, 3, "5F3D8925633343C29FB9A97FA9125971");
  Feed(tagged);
  JsonObject removed = *ObjectMember(tagged, "ams");
  removed.insert_or_assign("tray_exist_bits", "0");
  Feed(JsonObject{{"ams", removed}});
  EXPECT_EQ(Events().size(), 1u);
  // The slot emptied and filled again, a minute later: asked again.
  clock_.Advance(60s);
  Feed(sim::SpoolInserted(removed, 0, 1, ""));
  EXPECT_EQ(Types(), (std::vector<std::string>{"spool_changed", "spool_changed"}));
  EXPECT_EQ(Events()[1].slot, "1");
}

TEST_F(DetectionTest, AnUntaggedSpoolInAnAmsHtAsksWhichSpoolItIs) {
  // The real X1C report, its AMS HT (unit 128, fourth in the list) empty.
  JsonObject report = sim::LoadReport("bambu_x1c_pushall_finish_4ams_mapping.json");
  JsonObject ams = *ObjectMember(report, "ams");
  ams.insert_or_assign("tray_exist_bits", "eff");
  report.insert_or_assign("ams", ams);
  Feed(report);
  // As captured, a spool in it; this one without a tag.
  ams.insert_or_assign("tray_exist_bits", "10eff");
  JsonArray units = *ArrayMember(ams, "ams");
  units[3] = ParseJson(R"({"id":"128","tray":[{"id":"0","tray_uuid":"00000000000000000000000000000000"}]})").value();
  ams.insert_or_assign("ams", units);
  Feed(JsonObject{{"ams", ams}});
  ASSERT_EQ(Types(), std::vector<std::string>{"spool_changed"});
  EXPECT_EQ(Events()[0].slot, "512");
  EXPECT_EQ(Events()[0].body, "Atölye P1S · D1: hangi makarayı taktın? Uygulamada seç.");
}

// A hostile "printer" floods the agent with members nothing reads, nested
// where the AMS list is read: none of it stays, the state keeps within its
// cap, and the monitor goes on answering.
TEST_F(DetectionTest, FloodsStayOutOfTheStateAndTheMonitorStillAnswers) {
  Feed(sim::Prepare(testing::kBenchy));
  const std::string filler(40, 'x');
  for (int r = 0; r < 40; ++r) {
    JsonObject tray{{"id", "0"}, {"tray_uuid", "0"}};
    JsonObject unit{{"id", "0"}};
    JsonObject ams{{"tray_exist_bits", "1"}};
    JsonObject top;
    for (int i = 0; i < 550; ++i) {
      const std::string name = fmt::format("r{}_{}", r, i);
      tray.insert_or_assign("t" + name, filler);
      unit.insert_or_assign("u" + name, JsonObject{{"deeper", filler}});
      ams.insert_or_assign("a" + name, JsonArray{filler});
      top.insert_or_assign("p" + name, filler);
    }
    unit.insert_or_assign("tray", JsonArray{tray, tray, tray, tray});
    ams.insert_or_assign("ams", JsonArray{unit});
    top.insert_or_assign("ams", ams);
    top.insert_or_assign("hms", JsonArray(200, JsonObject{{"attr", 0}, {"code", 0}, {"note", filler}}));
    const std::string payload = Report(top);
    ASSERT_LT(payload.size(), BambuMonitor::kMaxReportBytes);
    Feed(payload);
  }
  EXPECT_LE(monitor_->StateBytes(), BambuDetector::kMaxStateBytes);
  // What is read stays, however long the rest was.
  const size_t flooded = monitor_->StateBytes();
  EXPECT_LT(flooded, 8u << 10);
  // Long texts where texts are read: refused once they would take the
  // state beyond its cap, and logged once.
  for (int r = 0; r < 10; ++r) {
    Feed(JsonObject{{"subtask_name", std::string(100 << 10, 'n')}, {"gcode_file", std::string(100 << 10, 'g')}});
  }
  Feed(R"({"print":{"gcode_state":"RUNNING","x":")" + std::string(BambuMonitor::kMaxReportBytes, 'x') + R"("}})");
  EXPECT_LE(monitor_->StateBytes(), BambuDetector::kMaxStateBytes);
  EXPECT_EQ(monitor_->Summary().at("file"), JsonValue("Benchy"));
  const std::string log = LogText();
  size_t refusals = 0;
  for (size_t at = log.find("Bambu raporu çok büyük, atlandı (Atölye P1S)"); at != std::string::npos;
       at = log.find("Bambu raporu çok büyük", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u) << log;
  // And the monitor answers as before.
  Feed(sim::Printing(testing::kBenchy, 50));
  Feed(sim::Finished());
  ASSERT_EQ(Types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(Events()[0].body, "Benchy");
  EXPECT_EQ(monitor_->Summary().at("status"), JsonValue("offline"));
}

TEST_F(DetectionTest, ANewNameReachesLaterEvents) {
  Feed(sim::Prepare(testing::kBenchy));
  PrinterInfo renamed = monitor_->Printer();
  renamed.name = "Yeni Ad";
  monitor_->SetPrinter(renamed);
  Feed(sim::Failed(1));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].printer_name, "Yeni Ad");
}

TEST_F(DetectionTest, LowerCaseStatesCount) {
  Feed(JsonObject{{"gcode_state", "prepare"}, {"subtask_name", "Benchy"}});
  Feed(JsonObject{{"gcode_state", "running"}});
  Feed(JsonObject{{"gcode_state", "finish"}});
  EXPECT_EQ(Types(), std::vector<std::string>{"print_finished"});
}

TEST_F(DetectionTest, MalformedReportsChangeNothing) {
  Feed(sim::Prepare(testing::kBenchy));
  const JsonObject before = monitor_->Summary();
  std::string deep(100000, '[');
  const std::string huge = R"({"print":{"gcode_state":"RUNNING","notes":")" + std::string(4 << 20, 'x') + R"("}})";
  for (const std::string& payload :
       {std::string("not json"), std::string(""), std::string("[1,2]"), std::string(R"({"print":5})"),
        std::string(R"({"print":[1]})"), std::string(R"({"info":{"gcode_state":"FAILED"}})"), deep,
        std::string(R"({"print":{"gcode_state":"FAILED"})")}) {
    Feed(payload);
  }
  EXPECT_EQ(monitor_->Summary(), before);
  EXPECT_TRUE(Events().empty());
  // Members of unexpected types read as absent, without harm.
  Feed(R"({"print":{"gcode_state":7,"hms":[5,"x",null,{"attr":"a"}],"stg_cur":"six",
          "ams":{"tray_exist_bits":"zz","ams":"none"},"mapping":{"a":1},"mc_percent":[1]}})");
  Feed(R"({"print":{"ams":{"tray_exist_bits":"ffffffffffffffffff","ams":[{"id":1e300,"tray":[{"id":-1e300}]}]},
          "hms":[{"attr":1e300,"code":-1e300}]}})");
  EXPECT_TRUE(Events().empty());
  // A report above the size limit is refused whole, with a log line.
  const JsonObject before_huge = monitor_->Summary();
  Feed(huge);
  EXPECT_EQ(monitor_->Summary(), before_huge);
  EXPECT_NE(LogText().find("Bambu raporu çok büyük, atlandı (Atölye P1S): "), std::string::npos) << LogText();
  Feed(sim::Printing(testing::kBenchy, 10));
  Feed(sim::Finished());
  EXPECT_EQ(Types(), std::vector<std::string>{"print_finished"});
}

}  // namespace
}  // namespace vigla
