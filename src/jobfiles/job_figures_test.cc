#include "jobfiles/job_figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/vsftpd_test_suite.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

using ::testing::ElementsAreArray;

class FetchJobFiguresTest : public testing::VsftpdTestSuite<FetchJobFiguresTest> {
 public:
  static testing::VsftpdConfig Config() { return testing::WithAccessCode(testing::kAccessCode); }

 protected:
  void SetUp() override { SetupLog(dir_.File("vigla.log")); }

  static std::vector<std::string> Starting(const std::vector<std::string>& commands, std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : commands) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  TempDir dir_;
  // The server's options, with large archives kept in the test's own folder.
  FtpsOptions Options() const {
    FtpsOptions options = VsftpdTestSuite::Options();
    options.scratch_dir = dir_.Path();
    return options;
  }
};

// Whatever the route to the figures, every path is tried in one session.
TEST_F(FetchJobFiguresTest, EveryCandidateOfBothFilesInOneSession) {
  const std::string archive = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  const std::string gcode = TestData("bambu_gcode_a1mini_bs020400_full_single_tpu.gcode");
  constexpr double kGcodeGrams = 0.23;  // of the single TPU filament
  struct Case {
    std::string name;
    std::string subtask;
    std::string gcode_file;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> total_grams;
    std::vector<std::string> retrieved;
    size_t layers = 0;  // rows of the table by layer
  } cases[] = {
      {"the archive of the subtask",
       "Xmas Pud",
       "/data/Metadata/plate_1.gcode",
       {{"/Xmas Pud.gcode.3mf", archive}},
       58.41,
       {"RETR /cache/Xmas Pud.3mf", "RETR /Xmas Pud.3mf", "RETR /cache/Xmas Pud.gcode.3mf", "RETR /Xmas Pud.gcode.3mf"},
       192},
      {"no archive, the G-code",
       "a1mini",
       "a1mini.gcode",
       {{"/a1mini.gcode", gcode}},
       kGcodeGrams,
       {"RETR /cache/a1mini.3mf", "RETR /a1mini.3mf", "RETR /cache/a1mini.gcode.3mf", "RETR /a1mini.gcode.3mf",
        "RETR /cache/a1mini.gcode.gcode.3mf", "RETR /a1mini.gcode.gcode.3mf", "RETR /cache/a1mini.gcode",
        "RETR /a1mini.gcode"},
       1},
      {"an archive without the printed plate, then the G-code",
       "tpu",
       "/sdcard/plate_3.gcode",
       {{"/cache/tpu.3mf", archive}, {"/sdcard/plate_3.gcode", gcode}},
       kGcodeGrams,
       {"RETR /cache/tpu.3mf", "RETR /sdcard/plate_3.gcode"},
       1},
      {"neither",
       "ghost",
       "/sdcard/ghost.gcode",
       {},
       std::nullopt,
       {"RETR /cache/ghost.3mf", "RETR /ghost.3mf", "RETR /cache/ghost.gcode.3mf", "RETR /ghost.gcode.3mf",
        "RETR /cache/ghost.gcode.gcode.3mf", "RETR /ghost.gcode.gcode.3mf", "RETR /sdcard/ghost.gcode",
        "RETR /cache/ghost.gcode", "RETR /ghost.gcode"}},
  };
  for (const Case& c : cases) {
    for (const auto& [path, data] : c.files) Put(path, data);
    const size_t mark = Server().Commands().size();
    std::optional<SliceInfo> info =
        FetchJobFigures("127.0.0.1", testing::kAccessCode, c.subtask, c.gcode_file, Options());
    ASSERT_EQ(info.has_value(), c.total_grams.has_value()) << c.name;
    if (info) {
      EXPECT_NEAR(info->total_grams, *c.total_grams, 1e-9) << c.name;
      ASSERT_TRUE(info->layers) << c.name;
      EXPECT_EQ(info->layers->layers.size(), c.layers) << c.name;
    }
    const std::vector<std::string> commands = CommandsSince(mark);
    EXPECT_EQ(Starting(commands, "USER ").size(), 1u) << c.name;
    EXPECT_THAT(Starting(commands, "RETR "), ElementsAreArray(c.retrieved)) << c.name;
  }
}

TEST_F(FetchJobFiguresTest, ARefusedLoginIsLoggedOnce) {
  Put("/cache/refused.gcode", "G1 E1000\n");
  const size_t mark = Server().Commands().size();
  EXPECT_FALSE(FetchJobFigures("127.0.0.1", "00000000", "refused", "refused.gcode", Options()));
  const std::vector<std::string> commands = CommandsSince(mark);
  EXPECT_EQ(Starting(commands, "USER ").size(), 1u);
  EXPECT_TRUE(Starting(commands, "RETR ").empty());
  const std::string log = ReadFile(dir_.File("vigla.log")).value_or("");
  EXPECT_NE(log.find("3MF indirilemedi (127.0.0.1): FTPS girişi reddedildi"), std::string::npos) << log;
}

}  // namespace
}  // namespace vigla
