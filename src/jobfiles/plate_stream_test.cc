#include "jobfiles/plate_stream.h"

#include <gtest/gtest.h>

#include "jobfiles/plate_gcode.h"
#include "jobfiles/testing/archives.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

std::optional<StreamedPlate> Stream(std::string_view archive, int64_t plate, size_t piece) {
  PlateStreamer streamer(plate);
  for (size_t at = 0; at < archive.size(); at += piece) streamer.Feed(archive.substr(at, piece));
  return std::move(streamer).Take();
}

TEST(PlateStreamerTest, TheRealArchivesPlateAsItDownloads) {
  const std::string archive = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  const std::optional<GcodeStats> read = ParsePlateGcode(testing::ArchiveInMemory(archive), 1);
  ASSERT_TRUE(read);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, archive.size()}) {
    for (int64_t plate : {int64_t{1}, int64_t{-1}}) {
      std::optional<StreamedPlate> streamed = Stream(archive, plate, piece);
      ASSERT_TRUE(streamed) << piece << " " << plate;
      EXPECT_EQ(streamed->name, "Metadata/plate_1.gcode");
      EXPECT_EQ(streamed->stats.e_per_tool, read->e_per_tool) << piece;
      ASSERT_EQ(streamed->stats.layers.size(), read->layers.size()) << piece;
      EXPECT_EQ(streamed->stats.layers.back().e_per_tool, read->layers.back().e_per_tool) << piece;
      EXPECT_EQ(streamed->stats.densities, read->densities) << piece;
    }
  }
  EXPECT_FALSE(Stream(archive, 2, 4096)) << "a plate the archive does not hold";
}

TEST(PlateStreamerTest, ThePlateNamedAmongOthers) {
  const std::string archive = testing::MakeZip({{"Metadata/slice_info.config", "<config/>"},
                                                {"Metadata/plate_1.gcode", "G1 X1 E10\n"},
                                                {"Metadata/plate_2.gcode", "G1 X1 E20\nG1 X2 E2"}});
  std::optional<StreamedPlate> second = Stream(archive, 2, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stats.e_per_tool, (std::map<int, double>{{0, 22}}));  // the last line counts
  std::optional<StreamedPlate> first = Stream(archive, -1, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stats.e_per_tool, (std::map<int, double>{{0, 10}}));
}

TEST(PlateStreamerTest, WhatItCannotFollowIsLeftToThePassAfterTheDownload) {
  const std::string gcode(200000, 'x');
  std::string archive = testing::MakeZip({{"Metadata/plate_1.gcode", "G1 E1\n" + gcode}});
  struct Case {
    const char* what;
    size_t at;  // the byte of the local header changed
    char value;
  } cases[] = {
      {"sizes in a data descriptor", 6, 0x08},
      {"encrypted", 6, 0x01},
      {"another method", 8, 12},
      {"not a local header", 0, 'Q'},
      {"a checksum that does not match", 14, 0x55},
      {"a size beyond the cap", 25, static_cast<char>(0x90)},
  };
  for (const Case& c : cases) {
    std::string changed = archive;
    changed[c.at] = static_cast<char>(changed[c.at] ^ c.value);
    EXPECT_FALSE(Stream(changed, 1, 4096)) << c.what;
  }
  std::string damaged = archive;
  for (size_t at = 100; at < 164; ++at) damaged[at] = static_cast<char>(~damaged[at]);
  EXPECT_FALSE(Stream(damaged, 1, 4096)) << "damaged data";
  EXPECT_FALSE(Stream(archive.substr(0, archive.size() / 2), 1, 4096)) << "cut short";
}

TEST(PlateStreamerTest, TheStreamedFiguresStandOnlyForTheEntryTheDirectoryNames) {
  const std::string bytes = testing::MakeZip({{"Metadata/plate_1.gcode", "G1 X1 E10\n"}});
  JobArchive archive = testing::ArchiveInMemory(bytes);
  archive.plate = Stream(bytes, 1, 4096);
  ASSERT_TRUE(archive.plate);
  // Figures that differ from the entry show which pass gave the result.
  archive.plate->stats.e_per_tool = {{0, 99}};
  EXPECT_EQ(ParsePlateGcode(archive, 1)->e_per_tool, (std::map<int, double>{{0, 99}}));
  archive.plate->crc ^= 1;
  EXPECT_EQ(ParsePlateGcode(archive, 1)->e_per_tool, (std::map<int, double>{{0, 10}}));
}

}  // namespace
}  // namespace vigla
