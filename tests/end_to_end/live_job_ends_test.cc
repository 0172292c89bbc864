// The account's live job documents as jobs pause, fail and are cancelled:
// the whole agent against the simulated farm and the account emulators.
// Each says how the job stands in the words the account's apps know, with
// what it took off the spool so far.

#include "base/num.h"
#include "tests/end_to_end/agent_with_farm.h"

namespace vigla {
namespace {

using LiveJobEndsTest = AgentWithFarmTest;

constexpr char kKapakPath[] = "/usr/data/printer_data/gcodes/kapak.gcode";

TEST_F(LiveJobEndsTest, APauseAFailureAndACancelSayPausedFailedAndFailedWithTheirGrams) {
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience)) << Log();
  auto live = [&](const char* id) { return LiveJob(id); };
  auto grams = [&](const char* id) { return Num(live(id), "usedGrams").value; };
  auto stands = [&](const char* id, const char* status) {
    return Eventually([&] { return TextMember(live(id), "status") == status && grams(id) > 0; }, kPatience);
  };

  // A Bambu cloud print of the real 3MF (58.41 g), paused, then failed.
  sim::SimJob job = farm_->BambuJobs().at(0);
  job.task_id = "702383067";
  job.layers = 192;  // the archive's, which charges the job by the layer it reached
  const auto& x1c = farm_->Bambu(0);
  x1c->Report(sim::Prepare(job));
  ASSERT_TRUE(Eventually([&] { return Num(live(kBambuId), "totalGrams").value > 0; }, kPatience)) << Log();
  x1c->Report(sim::Printing(job, 40));
  x1c->Report(sim::PausedByUser());
  ASSERT_TRUE(stands(kBambuId, "paused")) << ToJson(live(kBambuId)).value_or("") << Log();
  const double paused_grams = grams(kBambuId);
  EXPECT_LT(paused_grams, 58.41);
  x1c->Report(sim::Printing(job, 60));
  ASSERT_TRUE(stands(kBambuId, "printing")) << Log();
  x1c->Report(sim::Failed(0));
  ASSERT_TRUE(stands(kBambuId, "failed")) << ToJson(live(kBambuId)).value_or("") << Log();
  EXPECT_GT(grams(kBambuId), paused_grams);
  EXPECT_LT(grams(kBambuId), 58.41);

  // A Creality job (10 m of ABS weigh 25 g), paused, resumed, then
  // cancelled on the printer: stopping (7), then stopped (4).
  const auto& k1c = farm_->Creality(0);
  k1c->Push(sim::JobStarted(kKapakPath, 600));
  k1c->Push(sim::JobProgress(30, 180, 420, 4000));
  k1c->Push(JsonObject{{"state", 5}});
  ASSERT_TRUE(stands(kCrealityId, "paused")) << ToJson(live(kCrealityId)).value_or("") << Log();
  EXPECT_NEAR(grams(kCrealityId), 10.0, 0.05);
  k1c->Push(JsonObject{{"state", 1}});
  k1c->Push(sim::JobProgress(50, 300, 300, 6000));
  k1c->Push(JsonObject{{"state", 7}});
  k1c->Push(JsonObject{{"state", 4}, {"deviceState", 0}});
  ASSERT_TRUE(stands(kCrealityId, "failed")) << ToJson(live(kCrealityId)).value_or("") << Log();
  EXPECT_NEAR(grams(kCrealityId), 15.0, 0.05);

  // The failure and the cancel are told as such, with the same grams.
  std::vector<JsonObject> errors;
  ASSERT_TRUE(Eventually(
      [&] {
        errors.clear();
        for (JsonObject& event : Collection("events")) {
          if (TextMember(event, "type") == "print_error") errors.push_back(std::move(event));
        }
        return errors.size() == 2;
      },
      kPatience))
      << Log();
  std::sort(errors.begin(), errors.end(),
            [](const JsonObject& a, const JsonObject& b) { return TextMember(a, "title") < TextMember(b, "title"); });
  EXPECT_EQ(TextMember(errors[0], "title"), "Baskı hata verdi — X1C 01");
  EXPECT_EQ(TextMember(errors[1], "title"), "Baskı iptal edildi — K1C 01");
  for (const JsonObject& event : errors) {
    const JsonObject* job_map = ObjectMember(event, "job");
    ASSERT_NE(job_map, nullptr) << TextMember(event, "title");
    EXPECT_EQ(TextMember(*job_map, "status"), "failed");
    EXPECT_GT(Num(*job_map, "usedGrams").value, 0) << TextMember(event, "title");
  }
}

}  // namespace
}  // namespace vigla
