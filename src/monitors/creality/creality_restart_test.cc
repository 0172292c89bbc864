// What the agent tells after a restart, from the runs its database holds:
// each test stops and starts the agent (a hub on the same database and a
// new monitor) while a simulated printer goes on with its job.

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/num.h"
#include "monitors/creality/creality_monitor.h"
#include "monitors/creality/creality_test_support.h"

namespace vigla::testing {
namespace {

class CrealityRestartTest : public CrealityTest {
 protected:
  // One run of the agent, watching `printer_`.
  struct Agent {
    std::unique_ptr<RecordingHub> hub;
    std::shared_ptr<CrealityMonitor> monitor;
  };

  void SetUp() override {
    CrealityTest::SetUp();
    printer_.printer = StartPrinter();
    ASSERT_NE(printer_.printer, nullptr);
  }

  // Starts the agent and waits until it has heard the printer's state.
  Agent StartAgent() {
    Agent agent;
    agent.hub = std::make_unique<RecordingHub>(database_, clock_);
    const int connections = printer_.printer->GetObserved().connections;
    agent.monitor = std::make_shared<CrealityMonitor>(K1C(), agent.hub->Hub(), poll_active_, poll_idle_,
                                                      loop_.Executor(), clock_, printer_.printer->Endpoint().port());
    agent.monitor->Start();
    EXPECT_TRUE(Eventually([&] { return printer_.printer->GetObserved().connections > connections; }));
    Settle(printer_);
    return agent;
  }
  void StopAgent(Agent& agent) {
    agent.monitor->Stop();
    EXPECT_TRUE(Eventually([&] { return agent.monitor.use_count() == 1; }));
    agent.monitor.reset();
    agent.hub.reset();  // writes what it holds
  }
  void Push(JsonObject delta) {
    printer_.printer->Push(std::move(delta));
    Settle(printer_);
  }
  // The finishes told, by all runs of the agent so far (the hub's recent
  // list keeps the earlier runs' events).
  static size_t Finishes(const Agent& agent) {
    size_t count = 0;
    for (const Event& event : agent.hub->Events()) count += event.type == kPrintFinished ? 1 : 0;
    return count;
  }

  const std::string database_ = dir_.File("agent.db");
  Pair printer_;
};

TEST_F(CrealityRestartTest, AJobThatFinishedWhileTheAgentWasStoppedIsToldOnce) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  StopAgent(first);
  printer_.printer->Push(sim::JobFinished(1530, 1000));
  clock_.Advance(10min);

  Agent second = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Finishes(second) == 1; }));
  EXPECT_EQ(second.hub->Events().back().body, "Body14_PLA_25m52s.gcode · 3 g");
  StopAgent(second);

  Agent third = StartAgent();
  Push(JsonObject{{"state", 2}});
  EXPECT_EQ(Finishes(third), 1u);
  StopAgent(third);
}

// The frames of a captured trace: a line that describes it, then one
// {"t":...,"frame":{...}} per line.
std::vector<JsonObject> TraceFrames(const std::string& name) {
  const std::string trace = ReadFile(std::string(VIGLA_CREALITY_CAPTURES_DIR) + "/" + name).value();
  std::vector<JsonObject> frames;
  for (size_t begin = trace.find('\n') + 1; begin < trace.size();) {
    const size_t end = std::min(trace.find('\n', begin), trace.size());
    const JsonObject line = ParseJson(trace.substr(begin, end - begin)).value().AsObject();
    begin = end + 1;
    frames.push_back(*ObjectMember(line, "frame"));
  }
  return frames;
}

TEST_F(CrealityRestartTest, ARealFinishThatWentBackToIdleWhileTheAgentWasStoppedIsToldOnce) {
  // A K1C's finish lasts under a minute before state 0: the agent, away for
  // longer, finds the printer idle at 100 % with the same "printStartTime".
  const std::vector<JsonObject> frames = TraceFrames("creality_k1c_trace_finish_progress_dip_excerpt.jsonl");
  Agent first = StartAgent();
  Push(frames[0]);
  StopAgent(first);
  for (size_t i = 1; i < frames.size(); ++i) printer_.printer->Push(frames[i]);
  clock_.Advance(10min);

  Agent second = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Finishes(second) == 1; }));
  EXPECT_EQ(second.hub->Events().back().dedup_key, "creality:CR0001|finish|#local_1792915744");
  StopAgent(second);

  Agent third = StartAgent();
  EXPECT_EQ(Finishes(third), 1u);
  StopAgent(third);
}

TEST_F(CrealityRestartTest, TheSameFilePrintedAgainAfterARestartIsANewRun) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  Push(sim::JobFinished(1530, 1000));
  Push(JsonObject{{"state", 0}});
  StopAgent(first);
  clock_.Advance(1h);

  Agent second = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  Push(sim::JobFinished(1530, 1000));
  EXPECT_EQ(Finishes(second), 2u);
  StopAgent(second);
}

// Some firmware resets the length as a job stops: a cancel is charged what
// the run was seen to use while it printed, kept with the run across a
// restart in between.
TEST_F(CrealityRestartTest, ACancelAfterARestartIsChargedTheLengthSeenWhilePrinting) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  clock_.Advance(61s);
  Push(sim::JobProgress(40, 660, 900, 1000));  // with the minute's live job
  StopAgent(first);
  printer_.printer->Push(JsonObject{{"state", 7}, {"usedMaterialLength", 0}});

  Agent second = StartAgent();
  Push(JsonObject{{"state", 4}});
  const std::vector<Event> events = second.hub->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kPrintError);
  EXPECT_TRUE(events[0].cancelled);
  ASSERT_NE(events[0].job, nullptr);
  // 1000 mm of 1.75 mm PLA.
  EXPECT_EQ(events[0].job->at("usedGrams"), JsonValue(2.98));
  Result<HistoryPage> history = second.hub->Hub().History().Runs({}, 0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(history->runs[0].outcome, "cancelled");
  EXPECT_EQ(history->runs[0].total_grams, 2.98);
  EXPECT_EQ(history->runs[0].filaments, (std::vector<RunFilament>{{"", "", "main", 2.98}}));
  StopAgent(second);
}

// Idle with its file, nothing says how it ended: no event, and its history
// row keeps what it was seen to take while it printed.
TEST_F(CrealityRestartTest, ARunThatEndedUnseenKeepsTheLengthSeenWhilePrinting) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  clock_.Advance(61s);
  Push(sim::JobProgress(40, 660, 900, 1000));
  StopAgent(first);
  printer_.printer->Push(JsonObject{{"state", 0}, {"printProgress", 0}, {"usedMaterialLength", 0}});

  Agent second = StartAgent();
  EXPECT_TRUE(second.hub->Events().empty());
  Result<HistoryPage> history = second.hub->Hub().History().Runs({}, 0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(history->runs[0].outcome, "unknown");
  EXPECT_EQ(history->runs[0].filaments, (std::vector<RunFilament>{{"", "", "main", 2.98}}));
  StopAgent(second);
}

TEST_F(CrealityRestartTest, ARunThatIsGoneWhenTheAgentStartsEndsUnknownAndTellsNothing) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  StopAgent(first);
  printer_.printer->Push(JsonObject{{"state", 0}, {"printProgress", 0}});

  Agent second = StartAgent();
  EXPECT_TRUE(second.hub->Events().empty());
  std::optional<RunStart> run = second.hub->Hub().LastRun("creality:CR0001");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "unknown");
  StopAgent(second);
}

TEST_F(CrealityRestartTest, ARunGoneForAnotherJobIsIdleInTheAccountAndTheNextJobPrints) {
  Agent first = StartAgent();
  Push(sim::JobStarted(kJobPath, 1552));
  clock_.Advance(61s);  // the next live job, and what the run took, are written
  Push(sim::JobProgress(40, 600, 900, 400));
  StopAgent(first);
  // While the agent is away the printer prints another file to its end.
  JsonObject other = sim::JobFinished(1200, 3000);  // 8.95 g
  other.insert_or_assign("printFileName", "/usr/data/printer_data/gcodes/Kapak_PLA_20m.gcode");
  printer_.printer->Push(other);
  clock_.Advance(1h);

  Agent second = StartAgent();
  EXPECT_TRUE(second.hub->Events().empty());
  std::optional<RunStart> run = second.hub->Hub().LastRun("creality:CR0001");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "unknown");
  std::vector<std::pair<std::string, JsonObject>> live = second.hub->LiveJobs();
  ASSERT_EQ(live.size(), 1u);
  // The ended run as the ledger holds it, never the other job's finish.
  const JsonObject& idle = live[0].second;
  EXPECT_EQ(idle.at("status"), JsonValue("idle"));
  EXPECT_EQ(idle.at("name"), JsonValue("Body14_PLA_25m52s.gcode"));
  EXPECT_EQ(Num(idle, "usedGrams").value, 1.19);  // 40 cm, not the other job's 3 m
  EXPECT_EQ(Num(idle, "usedGrams").value, run->total_grams);
  EXPECT_EQ(Num(idle, "printSeconds").value, static_cast<double>(run->print_seconds));

  // A new job is the account's at its start.
  Push(sim::JobStarted("/usr/data/printer_data/gcodes/Vida_PETG_1h.gcode", 3600));
  live = second.hub->LiveJobs();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].second.at("status"), JsonValue("printing"));
  EXPECT_EQ(live[1].second.at("name"), JsonValue("Vida_PETG_1h.gcode"));
  EXPECT_TRUE(second.hub->Events().empty());
  StopAgent(second);
}

}  // namespace
}  // namespace vigla::testing
