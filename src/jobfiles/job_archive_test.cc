#include "jobfiles/job_archive.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/temp_dir.h"
#include "jobfiles/slice_info.h"
#include "jobfiles/testing/scripted_ftps_server.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/vsftpd_test_suite.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CandidatePathsTest, OrderOfNamesAndFolders) {
  struct Case {
    const char* subtask;
    const char* gcode_file;
    std::vector<std::string> want;
  } cases[] = {
      {"Benchy",
       "/data/Metadata/plate_1.gcode",
       {"/cache/Benchy.3mf", "/Benchy.3mf", "/cache/Benchy.gcode.3mf", "/Benchy.gcode.3mf"}},
      {"Benchy.3MF", "", {"/cache/Benchy.3MF", "/Benchy.3MF"}},
      {"",
       "/cube.gcode",
       {"/cache/cube.gcode.3mf", "/cube.gcode.3mf", "/cache/cube.gcode.gcode.3mf", "/cube.gcode.gcode.3mf"}},
      {"cube.gcode",
       "/sdcard/cube.gcode",
       {"/cache/cube.gcode.3mf", "/cube.gcode.3mf", "/cache/cube.gcode.gcode.3mf", "/cube.gcode.gcode.3mf"}},
      {"  Benchy  ",
       "Benchy.gcode.3mf",
       {"/cache/Benchy.3mf", "/Benchy.3mf", "/cache/Benchy.gcode.3mf", "/Benchy.gcode.3mf"}},
      {"Job",
       "/cache/Job_plate_2.gcode",
       {"/cache/Job.3mf", "/Job.3mf", "/cache/Job.gcode.3mf", "/Job.gcode.3mf", "/cache/Job_plate_2.gcode.3mf",
        "/Job_plate_2.gcode.3mf", "/cache/Job_plate_2.gcode.gcode.3mf", "/Job_plate_2.gcode.gcode.3mf"}},
      {"", "/data/Metadata/plate_3.gcode", {}},
      {" ", "", {}},
      // A name that would end the command line is never tried.
      {"Evil\r\nDELE /x", "/sdcard/box.3mf", {"/cache/box.3mf", "/box.3mf"}},
      {"Evil\nname", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CandidatePaths(c.subtask, c.gcode_file), c.want) << c.subtask << " | " << c.gcode_file;
  }
}

class DownloadJob3MFTest : public testing::VsftpdTestSuite<DownloadJob3MFTest> {
 public:
  static testing::VsftpdConfig Config() { return testing::WithAccessCode(testing::kAccessCode); }

 protected:
  void SetUp() override {
    VsftpdTestSuite::SetUp();
    SetupLog(data_dir_.File("vigla.log"));
  }

  // The transfers the server was asked for since mark.
  static std::vector<std::string> TransfersSince(size_t mark) {
    std::vector<std::string> out;
    for (const std::string& c : CommandsSince(mark)) {
      if (c.rfind("RETR ", 0) == 0 || c.rfind("NLST ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::string LogText() const { return ReadFile(data_dir_.File("vigla.log")).value_or(""); }
  // The server's options, with large archives kept in the test's own folder.
  FtpsOptions Options() const {
    FtpsOptions options = VsftpdTestSuite::Options();
    options.scratch_dir = data_dir_.Path();
    return options;
  }

  TempDir data_dir_;
};

std::string SmallArchive(double grams_plate1, double grams_plate2) {
  auto plate = [](int index, double grams) {
    return fmt::format(
        "<plate><metadata key=\"index\" value=\"{0}\"/><metadata key=\"weight\" value=\"{1}\"/>"
        "<filament id=\"{0}\" type=\"PETG\" color=\"#112233\" used_m=\"2.5\" used_g=\"{1}\"/></plate>",
        index, grams);
  };
  return testing::MakeZip({
      {"[Content_Types].xml", "<Types/>"},
      {"3D/3dmodel.model", "<model/>"},
      {"Metadata/slice_info.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config>" + plate(1, grams_plate1) +
                                         plate(2, grams_plate2) + "</config>"},
  });
}

TEST_F(DownloadJob3MFTest, TriesEachCandidateInOrderOnOneConnection) {
  std::string archive = SmallArchive(1, 2);
  Put("/Benchy.gcode.3mf", archive);
  size_t mark = Server().Commands().size();
  std::optional<JobArchive> got =
      DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Benchy", "/data/Metadata/plate_1.gcode", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes == archive);
  EXPECT_THAT(TransfersSince(mark), ElementsAre("RETR /cache/Benchy.3mf", "RETR /Benchy.3mf",
                                                "RETR /cache/Benchy.gcode.3mf", "RETR /Benchy.gcode.3mf"));
  std::vector<std::string> commands = CommandsSince(mark);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER bblp"), 1);
  EXPECT_THAT(LogText(), IsEmpty());
}

TEST_F(DownloadJob3MFTest, FirstPathFoundWins) {
  std::string in_root = SmallArchive(3, 4);
  Put("/Boat.3mf", in_root);
  Put("/cache/Boat.gcode.3mf", SmallArchive(5, 6));
  std::optional<JobArchive> got = DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Boat", "", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes == in_root);
}

TEST_F(DownloadJob3MFTest, CloudJobArchiveGivesThePlateBeingPrinted) {
  Put("/cache/Bracket.3mf", SmallArchive(7.5, 12.25));
  std::string gcode_file = "/cache/Bracket_plate_2.gcode";
  std::optional<JobArchive> archive =
      DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Bracket", gcode_file, Options());
  ASSERT_TRUE(archive);
  std::optional<SliceInfo> info = ParseSliceInfo(*archive, PlateIndex(gcode_file));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (SliceInfo{12.25, {{2, "PETG", "#112233", 12.25, 2.5}}, std::nullopt}));
}

TEST_F(DownloadJob3MFTest, RealSlicedArchive) {
  std::string fixture = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  Put("/cache/Xmas Pud.gcode.3mf", fixture);
  std::string gcode_file = "/data/Metadata/plate_1.gcode";
  std::optional<JobArchive> archive =
      DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Xmas Pud", gcode_file, Options());
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->bytes == fixture);
  std::optional<SliceInfo> info = ParseSliceInfo(*archive, PlateIndex(gcode_file));
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->total_grams, 58.41);
  EXPECT_EQ(info->filaments.size(), 4u);
}

TEST_F(DownloadJob3MFTest, NameCutOffWithDotsIsFoundInTheListing) {
  std::string longest = SmallArchive(8, 9);
  Put("/cache/Planetary gearbox housing v2.3mf", longest);
  Put("/cache/Planetary gearbox housing.3mf", SmallArchive(1, 1));
  Put("/cache/Planetary gearbox housing with lid and screws.gcode", "G1 E1\n");
  Put("/cache/planetary gearbox housing for a much longer name.3mf", SmallArchive(1, 1));
  size_t mark = Server().Commands().size();
  std::optional<JobArchive> got =
      DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Planetary gearbox hou...", "", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes == longest);
  std::vector<std::string> transfers = TransfersSince(mark);
  ASSERT_GE(transfers.size(), 2u);
  EXPECT_EQ(transfers[transfers.size() - 2], "NLST /cache");
  EXPECT_EQ(transfers.back(), "RETR /cache/Planetary gearbox housing v2.3mf");
}

TEST_F(DownloadJob3MFTest, ListingOfTheRootIsSearchedAfterTheCache) {
  std::string archive = SmallArchive(2, 3);
  Put("/Lamp shade spiral.3mf", archive);
  size_t mark = Server().Commands().size();
  std::optional<JobArchive> got = DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Lamp sh...", "", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes == archive);
  std::vector<std::string> transfers = TransfersSince(mark);
  ASSERT_GE(transfers.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(transfers.end() - 3, transfers.end()),
              ElementsAre("NLST /cache", "NLST /", "RETR /Lamp shade spiral.3mf"));
}

TEST_F(DownloadJob3MFTest, ShortOrMissingPrefixMeansNoListingSearch) {
  Put("/cache/abcdef.3mf", SmallArchive(1, 1));
  Put("/cache/...xyz.3mf", SmallArchive(1, 1));
  for (const char* subtask : {"ab...", "...x", "Nothing here"}) {
    size_t mark = Server().Commands().size();
    EXPECT_FALSE(DownloadJob3MF("127.0.0.1", testing::kAccessCode, subtask, "", Options())) << subtask;
    for (const std::string& t : TransfersSince(mark)) EXPECT_THAT(t, ::testing::Not(HasSubstr("NLST"))) << subtask;
  }
  // Nothing found is no failure worth a log line.
  EXPECT_THAT(LogText(), IsEmpty());
}

TEST_F(DownloadJob3MFTest, NamesWithLineBreaksNeverReachTheServer) {
  std::string archive = SmallArchive(1, 2);
  Put("/cache/box.gcode.3mf", archive);
  size_t mark = Server().Commands().size();
  std::optional<JobArchive> got = DownloadJob3MF("127.0.0.1", testing::kAccessCode, "x\r\nDELE /cache/box.gcode.3mf",
                                                 "/sdcard/box.gcode", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes == archive);
  for (const std::string& c : CommandsSince(mark)) EXPECT_THAT(c, ::testing::Not(HasSubstr("DELE")));
}

TEST_F(DownloadJob3MFTest, FailuresAreLoggedOnce) {
  EXPECT_FALSE(DownloadJob3MF("127.0.0.1", "00000000", "Benchy", "", Options()));
  FtpsOptions closed = Options();
  closed.port = 1;
  EXPECT_FALSE(DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Benchy", "", closed));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("3MF indirilemedi (127.0.0.1): FTPS girişi reddedildi\n"));
  EXPECT_THAT(log, HasSubstr("3MF indirilemedi (127.0.0.1): 127.0.0.1:1 bağlanılamadı"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// An archive with the two-plate slice information of SmallArchive and a
// stored entry of about the given size that does not compress, as the
// models of a large project.
std::string LargeArchive(size_t bytes) {
  std::string model(bytes, '\0');
  uint32_t x = 2463534242u;
  for (char& c : model) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string small = SmallArchive(7.5, 12.25);
  return testing::MakeZip({
      {"3D/3dmodel.model", model},
      {"Metadata/slice_info.config", testing::ZipEntry(small, "Metadata/slice_info.config")},
  });
}

TEST_F(DownloadJob3MFTest, LargeArchiveIsReadFromAPrivateFileThatLeavesNothingBehind) {
  const std::string archive = LargeArchive(kArchiveMemoryBytes + (1 << 20));
  Put("/cache/Big.3mf", archive);
  std::optional<JobArchive> got =
      DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Big", "/cache/Big_plate_2.gcode", Options());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->bytes.empty());
  ASSERT_GE(got->file.Get(), 0);
  EXPECT_EQ(got->size, archive.size());
  struct stat st {};
  ASSERT_EQ(::fstat(got->file.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // gone from the data directory already
  EXPECT_EQ(static_cast<size_t>(st.st_size), archive.size());
  std::optional<SliceInfo> info = ParseSliceInfo(*got, 2);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (SliceInfo{12.25, {{2, "PETG", "#112233", 12.25, 2.5}}, std::nullopt}));
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_.Path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("job-archive-")));
  }
}

TEST_F(DownloadJob3MFTest, FullDiskGivesTheArchiveUpAndSaysSo) {
  Put("/cache/Big.3mf", LargeArchive(kArchiveMemoryBytes + (1 << 20)));
  // The file size limit fails writes past it as a full disk does; the
  // archive fits in memory but not in the file.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = kArchiveMemoryBytes / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::optional<JobArchive> got = DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Big", "", Options());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(got);
  EXPECT_THAT(LogText(), HasSubstr("3MF indirilemedi (127.0.0.1): geçici dosyaya yazılamadı: File too large\n"));
}

TEST_F(DownloadJob3MFTest, ArchiveOverAGibibyteIsRefusedAndLogged) {
  Put("/cache/Huge.3mf", "");
  std::filesystem::resize_file(Server().Root() + "/cache/Huge.3mf", kMaxJobArchiveBytes + 1);
  size_t mark = Server().Commands().size();
  EXPECT_FALSE(DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Huge", "", Options()));
  EXPECT_THAT(LogText(), HasSubstr("3MF indirilemedi (127.0.0.1): dosya 1073741824 bayttan büyük\n"));
  // The failed transfer ends the search.
  EXPECT_THAT(TransfersSince(mark), ElementsAre("RETR /cache/Huge.3mf"));
}

TEST_F(DownloadJob3MFTest, AnArchiveCutShortIsAFailure) {
  // A printer whose data connection stalls after part of the archive, as a
  // slow printer meets the data deadline; the completion reply never comes.
  const std::string archive = testing::MakeZip({{"Metadata/slice_info.config", "<config/>"}});
  testing::ScriptedFtpsServer printer([&](testing::ScriptedSession& s) {
    s.ServeLogin();
    std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
    if (!data) return;
    data->Write(archive.substr(0, archive.size() / 2));
    data->WaitForPeerClose();
    s.Control().WaitForPeerClose();
  });
  FtpsOptions options;
  options.port = printer.Port();
  options.limits.data_life = std::chrono::milliseconds(300);
  options.limits.after_transfer = std::chrono::milliseconds(100);
  EXPECT_EQ(DownloadJob3MF("127.0.0.1", testing::kAccessCode, "Benchy", "", options), std::nullopt);
  EXPECT_THAT(LogText(), HasSubstr("3MF indirilemedi (127.0.0.1): "));
}

}  // namespace
}  // namespace vigla
