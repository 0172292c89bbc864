// A SIGKILL at random moments of a finish: the real agent is killed while a
// printer's job ends (the run's end, its event and its outbox row under
// way, or the event's document being written), then started again on the
// same data folder, many times over. Each finish becomes exactly one event
// document in the account: never two, never none.

#include <fmt/format.h>
#include <csignal>
#include <random>
#include <thread>

#include "store/database.h"
#include "tests/end_to_end/agent_with_farm.h"

namespace vigla {
namespace {

using KillDuringFinishTest = AgentWithFarmTest;

constexpr int kKilledFinishes = 16;

TEST_F(KillDuringFinishTest, AKillAnywhereInAFinishNeitherRepeatsNorLosesItsEvent) {
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience)) << Log();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto& x1c = farm_->Bambu(0);
  // The finish events in the account of the job named `name`.
  auto told = [&](const std::string& name) {
    size_t count = 0;
    for (const JsonObject& event : FinishedEvents(kBambuId)) {
      const JsonObject* job = ObjectMember(event, "job");
      count += job != nullptr && TextMember(*job, "name") == name ? 1 : 0;
    }
    return count;
  };
  // The job key of the newest run in the agent's database, read beside it.
  auto newest_run = [&] {
    Result<Database> db = Database::Open(data_.File("vigla.db"), {.read_only = true});
    if (!db) return std::string();
    return db->QueryText("SELECT job_key FROM runs ORDER BY id DESC LIMIT 1").value_or("");
  };

  for (int i = 0; i < kKilledFinishes; ++i) {
    SCOPED_TRACE("finish " + std::to_string(i));
    sim::SimJob job = farm_->BambuJobs().at(0);
    job.subtask_name = fmt::format("Kill {}", i);
    job.task_id = std::to_string(703000000 + i);
    x1c->Report(sim::Prepare(job));
    x1c->Report(sim::Printing(job, 50));
    // The run's start is kept: what the agent knows of the job when it dies.
    ASSERT_TRUE(Eventually([&] { return newest_run().starts_with(job.task_id + "|"); }, kPatience)) << Log();
    // The whole finish, from the report to the event's document, takes
    // about a millisecond here: the kills fall before the commit, between
    // it and the document, and after both.
    x1c->Report(sim::Finished());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ASSERT_EQ(::kill(agent_->Pid(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return !agent_->Running(); }, kPatience));
    agent_.reset();
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return told(job.subtask_name) >= 1; }, kPatience)) << Log();
  }
  // Whatever the outboxes still held has gone out by now.
  ASSERT_TRUE(Eventually(
      [&] {
        Result<Database> db = Database::Open(data_.File("vigla.db"), {.read_only = true});
        return db && db->QueryText("SELECT count(*) FROM outbox").value_or("") == "0";
      },
      kPatience));
  for (int i = 0; i < kKilledFinishes; ++i) EXPECT_EQ(told(fmt::format("Kill {}", i)), 1u) << i;
  EXPECT_EQ(FinishedEvents(kBambuId).size(), size_t{kKilledFinishes});
}

}  // namespace
}  // namespace vigla
