#include "monitors/bambu/job_start.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

using std::chrono::seconds;

// A printer's run keeps the job start it began with, to the nanosecond: the
// events of the run are keyed by it.
TEST(JobStartTest, ARunGivesBackTheStartItBeganWith) {
  const JobStart start{"0|Benchy|Benchy.gcode.3mf", WallTime(seconds(1728000000)) + std::chrono::nanoseconds(7)};
  const RunStart run = RunOfJobStart("bambu:01P00A1", start);
  EXPECT_EQ(run.printer_key, "bambu:01P00A1");
  EXPECT_EQ(run.identity, "0|Benchy|Benchy.gcode.3mf@2024-10-04T00:00:00.000000007Z");
  std::optional<JobStart> back = JobStartOfRun(run);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job_key, start.job_key);
  EXPECT_EQ(back->start, start.start);
  EXPECT_FALSE(JobStartOfRun(std::nullopt));
}

}  // namespace
}  // namespace vigla
