#include "monitors/live_job.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(LiveJobTest, CommonMembersBesideTheFamilysOwn) {
  LiveJobValues v;
  v.name = "benchy";
  v.status = "printing";
  v.progress = 40;
  v.used_grams = 2.9825;
  LiveJobFilament first{1, 1.23456, "9", JsonObject{{"material", "PLA"}, {"meters", 0.41}}};
  // The common members win over a family member of the same name.
  LiveJobFilament second{2, 0.5, "", JsonObject{{"slot", "wrong"}}};
  v.filaments = {first, second};

  Result<std::string> json = ToJson(BuildLiveJob(v));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"filaments":[{"grams":1.23456,"index":1,"material":"PLA","meters":0.41,"slot":"9"},)"
                   R"({"grams":0.5,"index":2,"slot":""}],)"
                   R"("name":"benchy","progress":40,"status":"printing","usedGrams":2.98})");
  EXPECT_TRUE(BuildLiveJob(v).at("filaments").AsArray()[0].AsObject().at("index").IsInteger());
}

TEST(LiveJobTest, JobWithoutFilaments) {
  LiveJobValues v;
  v.status = "idle";
  EXPECT_EQ(ToJson(BuildLiveJob(v)).value_or(std::string()),
            R"({"filaments":[],"name":"","progress":0,"status":"idle","usedGrams":0})");
}

}  // namespace
}  // namespace vigla
