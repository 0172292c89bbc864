#include "monitors/bambu/job_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

using std::chrono::seconds;

const JobStart kFirstRun{"0|Benchy|Benchy.gcode.3mf", WallTime(seconds(1728000000))};
// As long as kFirstRun's, so that a write torn anywhere mixes the two.
const JobStart kNextJob{"0|Vase|Vase.gcode.3mf....", WallTime(seconds(1728003600))};

bool SameStart(const std::optional<JobStart>& loaded, const JobStart& start) {
  return loaded && loaded->job_key == start.job_key && loaded->start == start.start;
}

TEST(JobStartTest, EachPrinterHasOneFileInsideTheFolder) {
  EXPECT_EQ(JobStartPath("/data/bambu_jobs", "bambu:01P00A1"), "/data/bambu_jobs/bambu%3A01P00A1.json");
  EXPECT_EQ(JobStartPath("/data/bambu_jobs", "../x/y"), "/data/bambu_jobs/%2E%2E%2Fx%2Fy.json");
}

TEST(JobStartTest, ASavedStartIsRewrittenInPlaceAndLoadsBack) {
  TempDir dir;
  const std::string path = JobStartPath(dir.File("bambu_jobs"), "bambu:01P00A1");
  EXPECT_FALSE(LoadJobStart(path));
  ASSERT_TRUE(SaveJobStart(path, kFirstRun).ok());  // the folder is made
  EXPECT_TRUE(SameStart(LoadJobStart(path), kFirstRun));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  const JobStart shorter{"0|a|a.3mf", kNextJob.start};
  ASSERT_TRUE(SaveJobStart(path, shorter).ok());
  EXPECT_TRUE(SameStart(LoadJobStart(path), shorter));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST(JobStartTest, AFileOfAnEarlierVersionWithoutACheckLoads) {
  TempDir dir;
  const std::string path = dir.File("p.json");
  ASSERT_TRUE(WriteFileAtomic(path, R"({"jobKey":"0|Benchy|Benchy.gcode.3mf","start":"2024-10-04T00:00:00Z"})").ok());
  EXPECT_TRUE(SameStart(LoadJobStart(path), kFirstRun));
}

// A power loss while the next job's start is written must never yield a
// start mixed of the two, nor the old one once the new bytes have begun to
// land: wherever the write tore, the file holds the old start, the new one,
// or none.
TEST(JobStartTest, ATornRewriteReadsAsTheOldStartTheNewOneOrNone) {
  TempDir dir;
  const std::string path = dir.File("p.json");
  ASSERT_TRUE(SaveJobStart(path, kFirstRun).ok());
  const std::string old_text = ReadFile(path).value();
  ASSERT_TRUE(SaveJobStart(path, kNextJob).ok());
  const std::string new_text = ReadFile(path).value();
  ASSERT_EQ(new_text.size(), old_text.size());
  size_t first_difference = 0;
  while (old_text[first_difference] == new_text[first_difference]) ++first_difference;
  size_t last_difference = new_text.size() - 1;
  while (old_text[last_difference] == new_text[last_difference]) --last_difference;
  for (size_t torn = 0; torn <= new_text.size(); ++torn) {
    ASSERT_TRUE(WriteFileAtomic(path, new_text.substr(0, torn) + old_text.substr(torn)).ok());
    const std::optional<JobStart> loaded = LoadJobStart(path);
    if (torn <= first_difference) {
      EXPECT_TRUE(SameStart(loaded, kFirstRun)) << torn;
    } else if (torn > last_difference) {
      EXPECT_TRUE(SameStart(loaded, kNextJob)) << torn;
    } else {
      EXPECT_FALSE(loaded) << torn;
    }
  }
  // The new record landed, the old one's longer tail was not cut yet.
  ASSERT_TRUE(WriteFileAtomic(path, new_text + "3mf\"}").ok());
  EXPECT_FALSE(LoadJobStart(path));
}

}  // namespace
}  // namespace vigla
