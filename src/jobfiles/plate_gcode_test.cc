#include "jobfiles/plate_gcode.h"

#include <gtest/gtest.h>

#include "jobfiles/testing/archives.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

const std::string& XmasPud() {
  static const std::string kArchive = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  return kArchive;
}

TEST(PlateGcodeTest, TheRealArchivesPlateGivesATableThatAddsUpToTheSlicersFigure) {
  const JobArchive archive = testing::ArchiveInMemory(XmasPud());
  std::optional<GcodeStats> stats = ParsePlateGcode(archive, 1);
  ASSERT_TRUE(stats);
  std::optional<SliceInfo> from_gcode = ToSliceInfo(*stats);
  ASSERT_TRUE(from_gcode && from_gcode->layers);
  const LayerTable& t = *from_gcode->layers;
  // "M73 L1" to "M73 L192", as many as "; total layer number: 192".
  ASSERT_EQ(t.layers.size(), 192u);
  EXPECT_EQ(t.layers.front(), 1u);
  EXPECT_EQ(t.layers.back(), 192u);
  EXPECT_EQ(t.filaments, (std::vector<int64_t>{1, 2, 3, 10}));
  // The rows rise with the layers, and the G-code's own weighing (each
  // filament at its density) ends within 1 % of the slice information's
  // 58.41 g, before any scaling.
  double last = 0;
  for (uint32_t layer : t.layers) {
    double sum = 0;
    for (int64_t f : t.filaments) sum += *t.GramsAt(f, layer);
    EXPECT_GE(sum, last) << layer;
    last = sum;
  }
  EXPECT_NEAR(last, 58.41, 0.5841);

  // With the slice information, each column ends at the slicer's figure.
  std::optional<SliceInfo> info = ParseSliceInfo(archive, 1);
  ASSERT_TRUE(info);
  AddPlateLayers(*info, archive, 1, {});
  ASSERT_TRUE(info->layers);
  for (const SliceFilament& f : info->filaments) {
    EXPECT_NEAR(*info->layers->TotalOf(f.index), f.grams, 1e-4) << f.index;
    EXPECT_LT(*info->layers->GramsAt(f.index, 96), f.grams) << f.index;
  }
}

TEST(PlateGcodeTest, FindsThePlatesEntry) {
  const std::string gcode = "M73 L1\nG1 X1 E100\n";
  const std::string two = testing::MakeZip({{"Metadata/plate_1.gcode", gcode}, {"Metadata/plate_2.gcode", gcode}});
  const std::string third =
      testing::MakeZip({{"Metadata/plate_3.gcode.md5", "x"}, {"Metadata/plate_3.gcode", gcode + "G1 E5\n"}});
  struct Case {
    const char* what;
    std::string archive;
    int64_t plate;
    std::optional<double> mm;
  } cases[] = {
      {"the plate named", two, 2, 100},
      {"a plate it does not hold", two, 3, std::nullopt},
      {"unknown plate, two in the archive", two, -1, std::nullopt},
      {"unknown plate, the one it holds", third, -1, 105},
      {"no archive", "not a zip", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<GcodeStats> stats = ParsePlateGcode(testing::ArchiveInMemory(c.archive), c.plate);
    ASSERT_EQ(stats.has_value(), c.mm.has_value()) << c.what;
    if (stats) {
      EXPECT_DOUBLE_EQ(stats->e_per_tool.at(0), *c.mm) << c.what;
    }
  }
}

TEST(PlateGcodeTest, ADamagedEntryGivesNoFigures) {
  std::string gcode;
  for (int i = 0; i < 20000; ++i) gcode += "G1 X" + std::to_string(i % 97) + " E0.5\n";
  std::string archive = testing::MakeZip({{"Metadata/plate_1.gcode", gcode}});
  // Spoil the deflated data in the middle of the entry.
  for (size_t at = archive.size() / 3; at < archive.size() / 3 + 64; ++at)
    archive[at] = static_cast<char>(~archive[at]);
  SliceInfo info{1, {{1, "PLA", "#FFFFFF", 1, 1}}, std::nullopt};
  AddPlateLayers(info, testing::ArchiveInMemory(archive), 1, {});
  EXPECT_FALSE(ParsePlateGcode(testing::ArchiveInMemory(archive), 1));
  EXPECT_FALSE(info.layers);
}

}  // namespace
}  // namespace vigla
