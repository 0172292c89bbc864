#include "jobfiles/slice_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/testing/test_data.h"
#include "jobfiles/testing/zip_files.h"

namespace vigla {
namespace {

using testing::MakeZip;

std::string Archive(const std::string& slice_info) { return MakeZip({{"Metadata/slice_info.config", slice_info}}); }

std::string Plate(const std::string& body) { return "<plate>" + body + "</plate>"; }

std::string Config(const std::string& plates) { return "<?xml version=\"1.0\"?><config>" + plates + "</config>"; }

TEST(PlateIndexTest, ReadsThePlateNumberOfAGcodePath) {
  struct Case {
    const char* path;
    int64_t plate;
  } cases[] = {
      {"/data/Metadata/plate_1.gcode", 1},
      {"/data/Metadata/plate_12.gcode", 12},
      {"Metadata/plate_2.gcode", 2},
      {"/cache/Benchy_plate_3.gcode", 3},
      {"plate_.gcode", -1},
      {"/sdcard/cube.gcode", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PlateIndex(c.path), c.plate) << c.path;
}

TEST(ParseSliceInfoTest, ReadsRealSlicerFiles) {
  struct Case {
    const char* file;
    SliceInfo want;
  } cases[] = {
      {"bambu_slice_info_x1c_bs010707_sparse_ids.config",
       {58.41,
        {{1, "PLA", "#84620D", 20.64, 6.81},
         {2, "PLA", "#FFFFFF", 28.70, 9.04},
         {3, "PLA", "#C00D1E", 4.49, 1.48},
         {10, "PLA", "#00AE42", 4.58, 1.51}},
        std::nullopt}},
      {"bambu_slice_info_p1s_bs011001_4filaments.config",
       {38.24,
        {{1, "PLA", "#0000FF", 7.26, 2.44},
         {2, "PLA", "#FFFFFF", 18.35, 6.10},
         {3, "PLA", "#8E9089", 4.58, 1.51},
         {4, "PLA", "#000000", 8.05, 2.66}},
        std::nullopt}},
      {"bambu_slice_info_a1mini_bs020400_tpu.config", {0.23, {{1, "TPU", "#00AE42", 0.23, 0.08}}, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::optional<SliceInfo> info = ParseSliceInfo(Archive(TestData(c.file)), 1);
    ASSERT_TRUE(info) << c.file;
    EXPECT_EQ(*info, c.want) << c.file;
  }
}

TEST(ParseSliceInfoTest, ReadsARealSlicedArchive) {
  std::string archive = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  for (int64_t plate : {int64_t{1}, int64_t{-1}}) {
    std::optional<SliceInfo> info = ParseSliceInfo(archive, plate);
    ASSERT_TRUE(info) << plate;
    EXPECT_DOUBLE_EQ(info->total_grams, 58.41);
    ASSERT_EQ(info->filaments.size(), 4u);
    EXPECT_EQ(info->filaments[3].index, 10);
  }
  EXPECT_FALSE(ParseSliceInfo(archive, 2));
}

TEST(ParseSliceInfoTest, ChoosesThePlateBeingPrinted) {
  auto plate = [](const char* index_entry, const char* grams) {
    return Plate(std::string(index_entry) + "<metadata key=\"weight\" value=\"" + grams +
                 "\"/><filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"1\" used_g=\"" + grams + "\"/>");
  };
  std::string two = Archive(Config(plate("<metadata key=\"index\" value=\"1\"/>", "10") +
                                   plate("<metadata key=\"index\" value=\"2\"/>", "20")));
  std::string unnumbered = Archive(Config(plate("", "30")));
  std::string padded = Archive(Config(plate("<metadata key=\"index\" value=\"01\"/>", "40")));
  std::string repeated = Archive(Config(plate("<metadata key=\"index\" value=\"2\"/>", "50") +
                                        plate("<metadata key=\"index\" value=\"2\"/>", "60")));
  struct Case {
    const std::string* archive;
    int64_t plate;
    double grams;  // 0: none
  } cases[] = {
      {&two, 2, 20},         {&two, 1, 10},   {&two, 3, 0},      {&two, -1, 10},     {&unnumbered, 3, 30},
      {&unnumbered, -1, 30}, {&padded, 1, 0}, {&padded, -1, 40}, {&repeated, 2, 60},
  };
  for (const Case& c : cases) {
    std::optional<SliceInfo> info = ParseSliceInfo(*c.archive, c.plate);
    if (c.grams == 0) {
      EXPECT_FALSE(info) << c.plate;
    } else {
      ASSERT_TRUE(info) << c.plate;
      EXPECT_DOUBLE_EQ(info->total_grams, c.grams) << c.plate;
    }
  }
}

TEST(ParseSliceInfoTest, TotalFallsBackToTheSumOfFilaments) {
  for (const char* weight : {"", "<metadata key=\"weight\" value=\"0\"/>", "<metadata key=\"weight\" value=\"x\"/>"}) {
    std::string config =
        Config(Plate(std::string(weight) +
                     "<filament id=\"1\" type=\"PLA\" color=\"#FF0000\" used_m=\"1.1\" used_g=\"3.5\"/>"
                     "<filament id=\"2\" type=\"PETG\" color=\"#00FF00\" used_m=\"0\" used_g=\"0\"/>"
                     "<filament id=\"x\" type=\"ABS\" color=\"#0000FF\" used_m=\"?\" used_g=\"1.25\"/>"));
    std::optional<SliceInfo> info = ParseSliceInfo(Archive(config), -1);
    ASSERT_TRUE(info) << weight;
    EXPECT_DOUBLE_EQ(info->total_grams, 4.75);
    EXPECT_EQ(info->filaments,
              (std::vector<SliceFilament>{{1, "PLA", "#FF0000", 3.5, 1.1}, {0, "ABS", "#0000FF", 1.25, 0}}));
  }
}

TEST(ParseSliceInfoTest, FindsTheEntryByTheEndOfItsName) {
  std::string config = TestData("bambu_slice_info_a1mini_bs020400_tpu.config");
  EXPECT_TRUE(ParseSliceInfo(MakeZip({{"x/Metadata/slice_info.config", config}}), 1));
  // Only the first matching entry counts, even when a later one is usable.
  EXPECT_FALSE(ParseSliceInfo(
      MakeZip({{"old/Metadata/slice_info.config", "<config/>"}, {"Metadata/slice_info.config", config}}), 1));
  EXPECT_FALSE(ParseSliceInfo(MakeZip({{"Metadata/Slice_Info.config", config}}), 1));
}

TEST(ParseSliceInfoTest, UnusableInputGivesNone) {
  std::string real = TestData("bambu_x1c_xmas_pud_bs010707.gcode.3mf");
  std::string no_filament = Config(Plate("<filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_g=\"0\"/>"));
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"empty", ""},
      {"binary garbage", std::string(4096, '\x9c')},
      {"truncated archive", real.substr(0, real.size() / 2)},
      {"archive without the central directory end", real.substr(0, real.size() - 22)},
      {"no slice information", MakeZip({{"3D/3dmodel.model", "<model/>"}})},
      {"XML that does not parse", Archive("<config><plate><metadata key=")},
      {"no plate", Archive(Config("<header/>"))},
      {"no filament with weight", Archive(no_filament)},
      {"plates under another element", Archive(Config("<plates>" + Plate("<filament used_g=\"1\"/>") + "</plates>"))},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseSliceInfo(c.archive, -1)) << c.what;
}

TEST(ParseSliceInfoTest, EntryDeclaringMoreThanTheCapIsNotRead) {
  std::string plate = Plate("<filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"1\" used_g=\"2\"/>");
  std::string padding(60u << 20, ' ');
  EXPECT_FALSE(ParseSliceInfo(Archive(Config(plate) + padding), -1));
  // Just under the cap is read whole.
  padding.resize(kMaxSliceInfoBytes - Config(plate).size());
  EXPECT_TRUE(ParseSliceInfo(Archive(Config(plate) + padding), -1));
}

TEST(ParseSliceInfoTest, EntryThatInflatesToABombIsNotRead) {
  // 50 KB that would become 52 MB of "<a/>", and a tree many times that.
  EXPECT_FALSE(ParseSliceInfo(TestData("hostile/slice_info_inflation_bomb.3mf"), -1));
  // The same inside the cap: what reaches the XML parser is at most the cap.
  std::string plate = Plate("<filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"1\" used_g=\"2\"/>");
  std::string elements;
  while (elements.size() + 4 <= kMaxSliceInfoBytes - Config(plate).size()) elements += "<a/>";
  EXPECT_TRUE(ParseSliceInfo(Archive(Config(plate + elements)), -1));
  EXPECT_FALSE(ParseSliceInfo(Archive(Config(plate + elements + "<a/>")), -1));
}

TEST(ParseSliceInfoTest, FiguresThatAreNotSaneGiveNoFigures) {
  auto filament = [](const std::string& used_g, const std::string& used_m = "1") {
    return "<filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"" + used_m + "\" used_g=\"" + used_g + "\"/>";
  };
  auto weight = [](const std::string& grams) { return "<metadata key=\"weight\" value=\"" + grams + "\"/>"; };
  struct Case {
    const char* what;
    std::string config;
    bool figures;
  } cases[] = {
      {"found by fuzzing: two filaments of 1e308 g", TestData("hostile/slice_info_used_g_overflow.config"), false},
      {"one filament of 1e308 g", Config(Plate(filament("1e308"))), false},
      {"total weight above 100 kg", Config(Plate(weight("100000.5") + filament("2"))), false},
      {"filaments above 100 kg together", Config(Plate(filament("60000") + filament("40001"))), false},
      {"negative length", Config(Plate(filament("2", "-1"))), false},
      {"length of 1e309 does not parse", Config(Plate(filament("2", "1e309"))), true},
      {"exactly 100 kg", Config(Plate(weight("100000") + filament("60000") + filament("40000"))), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSliceInfo(Archive(c.config), -1).has_value(), c.figures) << c.what;
}

}  // namespace
}  // namespace vigla
