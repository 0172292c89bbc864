// The road of one event through the whole agent: a printer of the simulated
// farm finishes a job, the real executable (signed in through its panel,
// printers listed from the account) writes one event document and the
// finished live job to the account, its panel shows them, and a restart
// does not send the event again. Account services are the Firebase Auth
// emulator and the local Firestore emulator.

#include <algorithm>

#include "base/num.h"
#include "store/database.h"
#include "tests/end_to_end/agent_with_farm.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;
using RoadOfOneEventTest = AgentWithFarmTest;

constexpr char kCrealityPath[] = "/usr/data/printer_data/gcodes/road_test.gcode";

// The grams of the panel's filament chart, all its days together (a run
// that passes midnight splits them over two); -1 unless it shows 14 days.
double ChartGrams(const JsonObject& status) {
  const JsonArray* days = ArrayMember(status, "filamentDays");
  if (days == nullptr || days->size() != 14) return -1;
  double grams = 0;
  for (const JsonValue& day : *days) {
    if (day.IsObject()) grams += Num(day.AsObject(), "grams").value;
  }
  return grams;
}

// How many events wait in the agent's outbox, read beside it.
std::string OutboxSize(const TempDir& data) {
  Result<Database> db = Database::Open(data.File("vigla.db"), {.read_only = true});
  if (!db) return db.error().message();
  return db->QueryText("SELECT count(*) FROM outbox").value_or("<failed>");
}

TEST_F(RoadOfOneEventTest, AFinishedJobBecomesOneEventInTheAccountAndStaysOneAfterARestart) {
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Result<std::string> settings = ReadFile(data_.File("settings.json"));
  ASSERT_TRUE(settings);
  device_id_ = TextMember(ParseJson(*settings).value_or(JsonObject{}).AsObject(), "deviceId");
  ASSERT_FALSE(device_id_.empty()) << *settings;

  // The account's printers are watched and reached.
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience))
      << ToJson(PanelStatus()).value_or("") << Log();
  const WallTime before = RealClock().WallNow();

  // A Bambu cloud print of a real 3MF. Its filament figures come from the
  // archive, fetched over FTPS as the job starts: the live job written once
  // they came carries them (the one of the job's start has none yet).
  sim::SimJob job = farm_->BambuJobs().at(0);
  ASSERT_EQ(job.subtask_name, "Xmas Pud");
  job.task_id = "702383065";
  const auto& x1c = farm_->Bambu(0);
  x1c->Report(sim::Prepare(job));
  x1c->Report(sim::Printing(job, 40));
  ASSERT_TRUE(Eventually([&] { return Num(LiveJob(kBambuId), "totalGrams").value > 0; }, kPatience)) << Log();
  // Slice information of the archive: 58.41 g over four filaments.
  EXPECT_EQ(*Member(LiveJob(kBambuId), "totalGrams"), JsonValue(58.41));
  x1c->Report(sim::Printing(job, 90));
  x1c->Report(sim::Finished());

  // A Creality job: 10 m of ABS (1.04 g/cm³, from the account's spool and
  // filament type) weigh 25 g.
  const auto& k1c = farm_->Creality(0);
  // As a real K1C does, it names the run by the moment it started it: what
  // tells a replay of this run from another run of the same file.
  JsonObject started = sim::JobStarted(kCrealityPath, 600);
  started.insert_or_assign("printStartTime", 1798912000);
  k1c->Push(started);
  k1c->Push(sim::JobProgress(50, 300, 300, 5000));
  k1c->AddHistoryEntry(sim::HistoryEntry(kCrealityPath, 10000, 600));
  k1c->Push(sim::JobFinished(600, 10000));

  ASSERT_TRUE(Eventually(
      [&] { return FinishedEvents(kBambuId).size() == 1 && FinishedEvents(kCrealityId).size() == 1; }, kPatience))
      << Log();
  ExpectFinishedEvent(FinishedEvents(kBambuId)[0], "X1C 01", "Xmas Pud · 58 g", before);
  ExpectFinishedEvent(FinishedEvents(kCrealityId)[0], "K1C 01", "road_test.gcode · 25 g", before);
  const JsonObject bambu_event = FinishedEvents(kBambuId)[0];
  const JsonObject* bambu_job = ObjectMember(bambu_event, "job");
  ASSERT_NE(bambu_job, nullptr);
  EXPECT_EQ(TextMember(*bambu_job, "name"), "Xmas Pud");
  EXPECT_EQ(*Member(*bambu_job, "usedGrams"), JsonValue(58.41));
  ASSERT_TRUE(Eventually(
      [&] {
        return TextMember(LiveJob(kBambuId), "status") == "finished" &&
               TextMember(LiveJob(kCrealityId), "status") == "finished";
      },
      kPatience))
      << Log();
  EXPECT_EQ(TextMember(LiveJob(kCrealityId), "name"), "road_test.gcode");
  EXPECT_EQ(TextMember(LiveJob(kBambuId), "source"), device_id_);

  // The panel shows both printers finished and both events.
  EXPECT_EQ(TextMember(PrinterStatus("X1C 01"), "status"), "finished");
  EXPECT_EQ(TextMember(PrinterStatus("K1C 01"), "status"), "finished");
  std::vector<std::string> titles = PanelEventTitles("print_finished");
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Baskı bitti — K1C 01", "Baskı bitti — X1C 01"}));
  // Its chart holds both jobs' grams: 58.41 g and the 25.0 g of the Creality job.
  EXPECT_NEAR(ChartGrams(PanelStatus()), 83.4, 0.11) << ToJson(PanelStatus()).value_or("");
  // Nothing is left to send.
  ASSERT_TRUE(Eventually([&] { return OutboxSize(data_) == "0"; }, kPatience));

  // A restart: the session comes back from the vault, the printers from
  // the account. Both printers report the same finish again (a reconnection
  // can replay it); the agent knows it and sends nothing.
  StopAgent();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("finished"); }, kPatience)) << Log();
  x1c->Report(sim::Printing(job, 99));
  k1c->Push(JsonObject{{"state", 1}, {"deviceState", 1}, {"printProgress", 99}});
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("printing"); }, kPatience)) << Log();
  x1c->Report(sim::Finished());
  k1c->Push(sim::JobFinished(600, 10000));
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("finished"); }, kPatience)) << Log();
  // An accepted event would be in the panel's list at once; it shows only
  // the two of the earlier run, which the list keeps across the restart.
  std::vector<std::string> kept = PanelEventTitles("print_finished");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"Baskı bitti — K1C 01", "Baskı bitti — X1C 01"}))
      << ToJson(PanelStatus()).value_or("");
  EXPECT_EQ(FinishedEvents(kBambuId).size(), 1u);
  EXPECT_EQ(FinishedEvents(kCrealityId).size(), 1u);
  EXPECT_EQ(OutboxSize(data_), "0");
  // The chart came back from its file, and the replayed finishes add nothing.
  EXPECT_NEAR(ChartGrams(PanelStatus()), 83.4, 0.11) << ToJson(PanelStatus()).value_or("");
}

}  // namespace
}  // namespace vigla
