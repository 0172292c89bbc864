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

TEST(GramsTextTest, WholeGramsFromNinetyFiveHundredthsOneDecimalBelow) {
  struct Case {
    double grams;
    const char* want;
  } cases[] = {
      {0.001, "0.1 g"}, {0.04, "0.1 g"}, {0.23, "0.2 g"}, {0.94, "0.9 g"},    {0.96, "1 g"},
      {1.49, "1 g"},    {1.5, "2 g"},    {41.27, "41 g"}, {1234.4, "1234 g"},
  };
  for (const Case& c : cases) EXPECT_EQ(GramsText(c.grams), c.want) << c.grams;
}

}  // namespace
}  // namespace vigla
