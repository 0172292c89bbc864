#include "monitors/bambu/bambu_events.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(FinishedEventTest, TellsTheGramsOfTheJobInItsBody) {
  ReportFacts facts;
  facts.subtask = "TPU sample";
  facts.task_id = "702383065";
  struct Case {
    double grams;
    const char* body;
  } cases[] = {
      {12.4, "TPU sample · 12 g"},
      {1, "TPU sample · 1 g"},
      // Below one gram, one decimal: a small job is not "0 g".
      {0.23, "TPU sample · 0.2 g"},
      {0, "TPU sample"},
  };
  for (const Case& c : cases) {
    const Event event = FinishedEvent("bambu:SN", facts, c.grams, JsonObject{{"usedGrams", c.grams}});
    EXPECT_EQ(event.body, c.body) << c.grams;
    // The job's own figures stay as they are.
    ASSERT_NE(event.job, nullptr);
    EXPECT_EQ(event.job->at("usedGrams"), JsonValue(c.grams));
    EXPECT_EQ(event.dedup_key, "bambu:SN|finish|702383065");
  }
}

}  // namespace
}  // namespace vigla
