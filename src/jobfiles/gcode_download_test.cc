#include "jobfiles/gcode_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/testing/scripted_ftps_server.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/vsftpd_test_suite.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GcodeCandidatesTest, PathsToTry) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"/sdcard/a.gcode", {"/sdcard/a.gcode", "/cache/a.gcode", "/a.gcode"}},
      {"a.gcode", {"/cache/a.gcode", "/a.gcode"}},
      {"/cache/a.gcode", {"/cache/a.gcode", "/a.gcode"}},
      {"/a.gcode", {"/a.gcode", "/cache/a.gcode"}},
      {"A.GCODE", {"/cache/A.GCODE", "/A.GCODE"}},
      {"  dir/b.gcode \t", {"/cache/b.gcode", "/b.gcode"}},
      {"Metadata/plate_1.gcode", {}},
      {"job.3mf", {}},
      {"job.gcode.3mf", {}},
      {"", {}},
      {"/sdcard/a\r\nDELE /b.gcode", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GcodeCandidates(c.name), c.want) << c.name;
}

class DownloadJobGcodeStatsTest : public testing::VsftpdTestSuite<DownloadJobGcodeStatsTest> {
 public:
  static testing::VsftpdConfig Config() { return testing::WithAccessCode(testing::kAccessCode); }

 protected:
  static std::vector<std::string> RetrSince(size_t mark) {
    std::vector<std::string> out;
    for (const std::string& c : CommandsSince(mark)) {
      if (c.rfind("RETR ", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(DownloadJobGcodeStatsTest, StreamsARealPlateGcode) {
  // The whole plate G-code of a real four-filament X1C job (51191 lines).
  std::string gcode = testing::ZipEntry(TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf"), "Metadata/plate_1.gcode");
  Put("/cache/Xmas Pud_plate_1.gcode", gcode);
  std::optional<SliceInfo> info =
      DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "Xmas Pud_plate_1.gcode", Options());
  ASSERT_TRUE(info);
  // No weight comment in this slicer version: estimated from the length at
  // each filament's density in the header (1.26 g/cm³, 1.32 for the matte
  // second), within 0.4 % of the slice information's 58.41 g.
  EXPECT_NEAR(info->total_grams, 58.228999080886027, 1e-9);
  EXPECT_EQ(info->filaments, (std::vector<SliceFilament>{{1, "PLA", "#84620D", 20.79, 6.86},
                                                         {2, "PLA", "#FFFFFF", 28.49, 8.97},
                                                         {3, "PLA", "#C00D1E", 4.43, 1.46},
                                                         {10, "PLA", "#00AE42", 4.52, 1.49}}));
  ASSERT_TRUE(info->layers);
  EXPECT_EQ(info->layers->layers.size(), 192u);
}

TEST_F(DownloadJobGcodeStatsTest, RefusedCandidatesAreSkippedOnTheSameConnection) {
  Put("/a1mini.gcode", TestData("bambu_gcode_a1mini_bs020400_full_single_tpu.gcode"));
  size_t mark = Server().Commands().size();
  std::optional<SliceInfo> info =
      DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "/sdcard/a1mini.gcode", Options());
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->total_grams, 0.23);
  EXPECT_EQ(info->filaments, (std::vector<SliceFilament>{{1, "TPU", "#00AE42", 0.23, 0.14}}));
  EXPECT_THAT(RetrSince(mark),
              ElementsAre("RETR /sdcard/a1mini.gcode", "RETR /cache/a1mini.gcode", "RETR /a1mini.gcode"));
  std::vector<std::string> commands = CommandsSince(mark);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER bblp"), 1);
}

TEST_F(DownloadJobGcodeStatsTest, FirstFileSentDecidesEvenWithoutExtrusion) {
  Put("/cache/homing.gcode", "G28\nG1 X10 Y10\n");
  Put("/homing.gcode", "G1 E1000\n");
  size_t mark = Server().Commands().size();
  EXPECT_FALSE(DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "homing.gcode", Options()));
  EXPECT_THAT(RetrSince(mark), ElementsAre("RETR /cache/homing.gcode"));
}

TEST_F(DownloadJobGcodeStatsTest, NamesWithoutCandidatesMakeNoConnection) {
  size_t mark = Server().Commands().size();
  for (const char* name : {"Metadata/plate_1.gcode", "job.3mf", ""}) {
    EXPECT_FALSE(DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, name, Options())) << name;
  }
  EXPECT_THAT(CommandsSince(mark), IsEmpty());
}

TEST_F(DownloadJobGcodeStatsTest, MissingFileAndRefusedLoginGiveNone) {
  EXPECT_FALSE(DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "nowhere.gcode", Options()));
  Put("/cache/cube.gcode", "G1 E1000\n");
  EXPECT_FALSE(DownloadJobGcodeStats("127.0.0.1", "00000000", "cube.gcode", Options()));
  EXPECT_TRUE(DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "cube.gcode", Options()));
}

TEST(DownloadJobGcodeStatsFaultTest, StalledTransferGivesNoFigures) {
  testing::ScriptedFtpsServer server([](testing::ScriptedSession& s) {
    s.ServeLogin();
    std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
    if (!data) return;
    data->Write("M83\nG1 E600\nT1\nG1 E400\nG1 E9");  // the last line is cut by the stall
    data->WaitForPeerClose();
    s.Control().WaitForPeerClose();
  });
  FtpsOptions options;
  options.port = server.Port();
  options.limits.data_life = std::chrono::milliseconds(300);
  options.limits.after_transfer = std::chrono::milliseconds(100);
  EXPECT_EQ(DownloadJobGcodeStats("127.0.0.1", testing::kAccessCode, "job.gcode", options), std::nullopt);
}

}  // namespace
}  // namespace vigla
