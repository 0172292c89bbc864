// An outage of the document store while jobs end, with the agent killed
// (no orderly stop: a power cut, the out-of-memory killer) and started again
// in the middle of it: once the store is back, every event is in the account
// exactly once and each printer's final live job is written.

#include <csignal>

#include "base/num.h"
#include "store/database.h"
#include "tests/end_to_end/agent_with_farm.h"

namespace vigla {
namespace {

constexpr char kOutageJobPath[] = "/usr/data/printer_data/gcodes/outage.gcode";

// One figure of the agent's database, read beside it.
std::string Count(const TempDir& data, const std::string& table) {
  Result<Database> db = Database::Open(data.File("vigla.db"), {.read_only = true});
  if (!db) return db.error().message();
  return db->QueryText("SELECT count(*) FROM " + table).value_or("<failed>");
}

class OutageRestartTest : public AgentWithFarmTest {
 protected:
  JsonObject Outbox() {
    const JsonObject status = PanelStatus();
    const JsonObject* outbox = ObjectMember(status, "outbox");
    return outbox != nullptr ? *outbox : JsonObject{};
  }
};

TEST_F(OutageRestartTest, AKilledAgentWritesEveryEventOnceAndTheFinalLiveJobsOnceTheStoreIsBack) {
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Result<std::string> settings = ReadFile(data_.File("settings.json"));
  ASSERT_TRUE(settings);
  device_id_ = TextMember(ParseJson(*settings).value_or(JsonObject{}).AsObject(), "deviceId");
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience)) << Log();

  // The store takes no write; the printer list still reads.
  for (const char* method : {"POST", "PATCH"}) {
    ASSERT_TRUE(account_.store->AddFault({{"method", method}, {"status", 503}, {"times", -1}}).ok());
  }
  sim::SimJob first = farm_->BambuJobs().at(0);
  first.task_id = "702383071";
  const auto& x1c = farm_->Bambu(0);
  x1c->Report(sim::Prepare(first));
  x1c->Report(sim::Printing(first, 60));
  x1c->Report(sim::Finished());
  const auto& k1c = farm_->Creality(0);
  JsonObject started = sim::JobStarted(kOutageJobPath, 600);
  started.insert_or_assign("printStartTime", 1798913000);
  k1c->Push(started);
  k1c->Push(sim::JobProgress(50, 300, 300, 5000));
  k1c->AddHistoryEntry(sim::HistoryEntry(kOutageJobPath, 10000, 600));
  k1c->Push(sim::JobFinished(600, 10000));
  ASSERT_TRUE(Eventually([&] { return Count(data_, "outbox") == "2" && Count(data_, "live_jobs") == "2"; }, kPatience))
      << Log();
  // The panel tells what waits, and why.
  ASSERT_TRUE(Eventually(
      [&] {
        const JsonObject outbox = Outbox();
        return Num(outbox, "events").value == 2 && TextMember(outbox, "lastError") == "Firestore yazma hatası 503";
      },
      kPatience))
      << ToJson(PanelStatus()).value_or("");

  // Killed in the middle of the outage, and started again.
  ASSERT_EQ(::kill(agent_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !agent_->Running(); }, kPatience));
  agent_.reset();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("finished"); }, kPatience)) << Log();

  // Another job ends while the store is still down.
  sim::SimJob second = first;
  second.task_id = "702383072";
  x1c->Report(sim::Prepare(second));
  x1c->Report(sim::Printing(second, 70));
  x1c->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Count(data_, "outbox") == "3"; }, kPatience)) << Log();
  EXPECT_TRUE(Collection("events").empty());

  ASSERT_TRUE(account_.store->ClearFaults().ok());
  ASSERT_TRUE(Eventually(
      [&] {
        return Count(data_, "outbox") == "0" && Count(data_, "live_jobs") == "0" &&
               TextMember(LiveJob(kBambuId), "status") == "finished" &&
               TextMember(LiveJob(kCrealityId), "status") == "finished";
      },
      kPatience))
      << Log();
  EXPECT_EQ(FinishedEvents(kBambuId).size(), 2u);
  EXPECT_EQ(FinishedEvents(kCrealityId).size(), 1u);
  EXPECT_EQ(Collection("events").size(), 3u);
  EXPECT_EQ(TextMember(LiveJob(kCrealityId), "name"), "outage.gcode");
  EXPECT_EQ(TextMember(LiveJob(kBambuId), "source"), device_id_);
  const JsonObject after = Outbox();
  EXPECT_EQ(Num(after, "events").value, 0);
  EXPECT_EQ(Num(after, "liveJobs").value, 0);
  EXPECT_EQ(TextMember(after, "lastError"), "");
}

}  // namespace
}  // namespace vigla
