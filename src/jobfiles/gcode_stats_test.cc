#include "jobfiles/gcode_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include "base/files.h"
#include "jobfiles/testing/readers.h"
#include "jobfiles/testing/test_data.h"

namespace vigla {
namespace {

using testing::StringReader;

GcodeStats Parse(std::string_view text, size_t piece = 4096) {
  StringReader reader(text, piece);
  return ParseGcode(reader);
}

std::optional<SliceInfo> Stats(std::string_view text) { return ToSliceInfo(Parse(text)); }

// 1000 mm of 1.75 mm filament at 1.24 g/cm³.
constexpr double kGramsPerMetre = 100 * 0.024052818754046853 * 1.24;

TEST(GcodeArgTest, FirstWordWithTheLetterDecides) {
  struct Case {
    const char* line;
    std::optional<double> want;
  } cases[] = {
      {"G1 X10 E2.5", 2.5},    {"G1 E-0.8 F1800", -0.8},     {"G1 X1\tE.5", 0.5},
      {"G1 E1e1", 10},         {"G1 Eabc E5", std::nullopt},  // the first E word decides
      {"G1 E E5", 5},                                         // a word of one letter is no E word
      {"G1 e5", std::nullopt},                                // case-sensitive
      {"E5 X1", std::nullopt},                                // the command itself is skipped
      {"G1 X5", std::nullopt}, {"G1", std::nullopt},         {"", std::nullopt},
      {"G92 E0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GcodeArg(c.line, 'E'), c.want) << c.line;
}

TEST(ParseGcodeTest, CountsExtrusionPerToolInBothModes) {
  struct Case {
    const char* what;
    std::string gcode;
    std::map<int, double> want;
  } cases[] = {
      {"relative by default", "G1 X1 E2\nG1 E-1\nG1 E1.5\n", {{0, 2.5}}},
      {"absolute without G92 counts the first value whole", "M82\nG1 E5\nG1 E7\n", {{0, 7}}},
      {"G92 moves the absolute position", "M82\nG1 E5\nG92 E0\nG1 E3\nG92 X1\nG1 E4\n", {{0, 9}}},
      {"back to relative", "M82\nG1 E5\nM83\nG1 E1\n", {{0, 6}}},
      {"retraction and push-back cancel", "G1 E10\nG1 E-2\nG1 E2\n", {{0, 10}}},
      {"tool changes", "T1\nG1 E3\nT0\nG1 E1\nT2 ; comment\nG1 E2\n", {{1, 3}, {0, 1}, {2, 2}}},
      {"pseudo-tools keep the tool", "T1\nT64\nT255\nT1000\nT-1\nT\nTx\nG1 E4\n", {{1, 4}}},
      {"arcs and rapid moves", "G0 X1 E1\nG2 X1 E2\nG3 X1 E3\n", {{0, 6}}},
      {"not extrusion moves", "G1E5\nG10\nG11\nG10 E5\nG28 E5\nG1\tE5\nM83 S1\nG1 e5\n", {}},
      {"inline comments are cut before matching", "M82\nM83 ; relative\nG1 E1 ; E9\n  G1 E2  \n", {{0, 3}}},
      {"a word without a number", "G1 E\nG1 Eabc E5\n", {}},
      {"carriage returns", "T1\r\nG1 E2\r\nM82\r\nG1 E5\r\n", {{1, 7}}},
      {"last line without line feed", "G1 E1\nG1 E2", {{0, 3}}},
      {"indented comment is no comment", "  ; total filament weight [g] : 5\nG1 E1\n", {{0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.gcode).e_per_tool, c.want) << c.what;
}

TEST(ParseGcodeTest, ReadsTheSlicerComments) {
  GcodeStats stats = Parse(
      "; total filament weight [g] : 12.5\n"
      "; filament_colour = #FF0000; #00FF00;\n"
      "; filament_type = PLA;PETG\n"
      "; total filament weight [g] : 20\n");
  EXPECT_DOUBLE_EQ(stats.total_g, 20);  // a later comment replaces the earlier one
  EXPECT_EQ(stats.colours, (std::vector<std::string>{"#FF0000", " #00FF00", ""}));
  EXPECT_EQ(stats.types, (std::vector<std::string>{"PLA", "PETG"}));

  struct Case {
    const char* line;
    double want;
  } weights[] = {
      {"; total filament weight [g] : 8.38,2.60", 8.38 + 2.60},  // one figure per filament used
      {"; total filament weight [g] = 3.25", 3.25},
      {"; total filament weight [g] : abc", 0},
      {"; total filament weight [g] : 8.38,x", 0},
  };
  for (const Case& c : weights) {
    EXPECT_DOUBLE_EQ(Parse(std::string("; total filament weight [g] : 1\n") + c.line + "\n").total_g, c.want) << c.line;
  }
  EXPECT_DOUBLE_EQ(Parse("; total filament weight [g] : 1\n; total filament weight [g] 7\n").total_g, 1)
      << "a weight line without ':' or '=' is skipped";
}

TEST(ToSliceInfoTest, SharesTheWeightOutByLength) {
  struct Case {
    const char* what;
    std::string gcode;
    std::optional<SliceInfo> want;
  } cases[] = {
      {"estimate from length", "G1 E1000\n", SliceInfo{kGramsPerMetre, {{1, "", "", 2.98, 1.0}}, std::nullopt}},
      {"weight comment shared by length",
       "; total filament weight [g] : 20\n; filament_colour = #FF0000;#00FF00\n; filament_type = PLA ; PETG\n"
       "G1 E3000\nT1\nG1 E1000\n",
       SliceInfo{20, {{1, "PLA", "#FF0000", 15, 3.0}, {2, "PETG", "#00FF00", 5, 1.0}}, std::nullopt}},
      {"colour list shorter than the tools", "; filament_colour = #FF0000\nT3\nG1 E1000\n",
       SliceInfo{kGramsPerMetre, {{4, "", "", 2.98, 1.0}}, std::nullopt}},
      {"a share under 0.05 g is left out but counted", "; total filament weight [g] : 10\nG1 E996\nT1\nG1 E4\n",
       SliceInfo{10, {{1, "", "", 9.96, 1.0}}, std::nullopt}},
      {"negative tool does not reduce the others", "G1 E1000\nT1\nG1 E-50\n",
       SliceInfo{kGramsPerMetre, {{1, "", "", 2.98, 1.0}}, std::nullopt}},
      {"no extrusion", "G28\nG1 X10 Y10\n", std::nullopt},
      {"net zero", "G1 E5\nG1 E-5\n", std::nullopt},
      {"everything below the threshold", "G1 E10\n", std::nullopt},
      // Figures that are not finite, or more than any job uses, are no figures.
      {"found by fuzzing: infinite total, NaN share", TestData("hostile/gcode_extrusion_overflow.gcode"), std::nullopt},
      {"infinite length with a weight comment", "; total filament weight [g] : 20\nG1 E1e308\nG1 E1e308\n",
       std::nullopt},
      {"weight comment above 100 kg", "; total filament weight [g] : 100001\nG1 E1000\n", std::nullopt},
      {"estimate above 100 kg", "G1 E1e300\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SliceInfo> got = Stats(c.gcode);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->total_grams, c.want->total_grams, 1e-9) << c.what;
    EXPECT_EQ(got->filaments, c.want->filaments) << c.what;
  }
}

TEST(ParseGcodeTest, LinesAreFoundAcrossReadBoundaries) {
  std::string gcode = TestData("bambu_gcode_x1c_bs010707_head.gcode") + TestData("bambu_gcode_x1c_bs010707_tail.gcode");
  GcodeStats whole = Parse(gcode, gcode.size());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(Parse(gcode, piece).e_per_tool, whole.e_per_tool) << piece;
  }
}

TEST(ParseGcodeTest, ReadsRealSlicerOutput) {
  // Bambu Studio 02.04 for an A1 mini: one TPU filament, no T0 at all, the
  // pseudo-tool T1000 during the purge line.
  std::optional<SliceInfo> a1 = Stats(TestData("bambu_gcode_a1mini_bs020400_full_single_tpu.gcode"));
  ASSERT_TRUE(a1);
  EXPECT_DOUBLE_EQ(a1->total_grams, 0.23);
  EXPECT_EQ(a1->filaments, (std::vector<SliceFilament>{{1, "TPU", "#00AE42", 0.23, 0.14}}));
  // Its one layer ("M73 L1"), the whole weight.
  ASSERT_TRUE(a1->layers);
  EXPECT_EQ(a1->layers->layers, (std::vector<uint32_t>{1}));
  EXPECT_FLOAT_EQ(*a1->layers->TotalOf(1), 0.23f);

  // Bambu Studio 01.07 for an X1C, the first 1060 lines and the last lines:
  // no weight comment, twelve project filaments, T255 at the end.
  std::optional<SliceInfo> x1c =
      Stats(TestData("bambu_gcode_x1c_bs010707_head.gcode") + TestData("bambu_gcode_x1c_bs010707_tail.gcode"));
  ASSERT_TRUE(x1c);
  // Weighed at the density its header gives filament 1 (1.26), not 1.24.
  EXPECT_NEAR(x1c->total_grams, 0.6779104222132368 * 1.26 / 1.24, 1e-9);
  EXPECT_EQ(x1c->filaments, (std::vector<SliceFilament>{{1, "PLA", "#84620D", 0.69, 0.23}}));
}

// Grams per millimetre of 1.75 mm filament of a density.
double GramsPerMm(double density) { return 0.024052818754046853 / 10 * density; }

// Two filaments, front-loaded: a purge before the first layer, a heavy
// first layer that ends on a retraction, a tool change in the second.
constexpr char kTwoFilamentLayers[] =
    "; filament_density: 1.24,1.30\n"
    "; filament_diameter: 1.75,1.75\n"
    "M83\n"
    "G1 X1 E5 ; purge line\n"
    "; CHANGE_LAYER\n"
    "; Z_HEIGHT: 0.2\n"
    "M73 L1\n"
    "G1 X2 E100\n"
    "G1 E-0.8\n"
    "; CHANGE_LAYER\n"
    "M73 L2\n"
    "G1 E0.8\n"
    "G1 X3 E50\n"
    "T1\n"
    "G1 X4 E30\n"
    "; CHANGE_LAYER\n"
    "M73 L3\n"
    "G1 X5 E20\n"
    "; CHANGE_LAYER\n"
    "M73 L4\n"
    "T0\n"
    "G1 X6 E10\n";

TEST(GcodeLayersTest, GramsOfEachFilamentAtEachStopLayer) {
  std::optional<SliceInfo> info = Stats(kTwoFilamentLayers);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->layers);
  const LayerTable& t = *info->layers;
  EXPECT_EQ(t.filaments, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(t.layers, (std::vector<uint32_t>{1, 2, 3, 4}));
  // Millimetres fed by the end of each layer, by construction.
  struct Case {
    int64_t layer;
    double mm1;
    double mm2;
  } cases[] = {
      {0, 0, 0},    {1, 104.2, 0}, {2, 155, 30},
      {3, 155, 50}, {4, 165, 50},  {9, 165, 50},  // past the last layer: the whole job
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(*t.GramsAt(1, c.layer), c.mm1 * GramsPerMm(1.24), 1e-4) << c.layer;
    EXPECT_NEAR(*t.GramsAt(2, c.layer), c.mm2 * GramsPerMm(1.30), 1e-4) << c.layer;
  }
  EXPECT_NEAR(info->total_grams, 165 * GramsPerMm(1.24) + 50 * GramsPerMm(1.30), 1e-9);
}

TEST(GcodeLayersTest, LayerMarksOfEitherKindAndZAsTheFallback) {
  struct Case {
    const char* what;
    std::string gcode;
    std::vector<uint32_t> layers;
    std::vector<float> grams_mm;  // of filament 1, in millimetres
  } cases[] = {
      {"M73 L alone numbers the layers", "G1 E5\nM73 P0 R10\nM73 L1\nG1 E10\nM73 L2\nG1 E10\n", {1, 2}, {15, 25}},
      {"CHANGE_LAYER alone counts them", "G1 E5\n; CHANGE_LAYER\nG1 E10\n; CHANGE_LAYER\nG1 E10\n", {1, 2}, {15, 25}},
      {"Z rises while extruding; a Z hop is no layer",
       "G1 Z0.2\nG1 X1 E10\nG1 Z0.6\nG1 X5\nG1 Z0.2\nG1 X2 E10\nG1 Z0.4 F600\nG1 X3 E5\n",
       {1, 2},
       {20, 25}},
      {"the first mark drops the layers Z told before it",
       "G1 Z5 E10\nG1 Z10 E10\n; CHANGE_LAYER\nM73 L1\nG1 Z0.2 E30\nG1 Z0.4 E30\n",
       {1},
       {80}},
  };
  for (const Case& c : cases) {
    std::optional<SliceInfo> info = Stats(c.gcode);
    ASSERT_TRUE(info && info->layers) << c.what;
    EXPECT_EQ(info->layers->layers, c.layers) << c.what;
    std::vector<float> mm;
    for (float g : info->layers->grams) mm.push_back(static_cast<float>(std::round(g / GramsPerMm(1.24))));
    EXPECT_EQ(mm, c.grams_mm) << c.what;
  }
  // Neither marks nor Z: no table, and the job keeps the progress rule.
  std::optional<SliceInfo> flat = Stats("G1 X1 E1000\nG1 X2 E1000\n");
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->layers);
}

TEST(GcodeHeaderTest, DensityDiameterAndWeightsOfEachFilament) {
  const std::string a1 = TestData("bambu_gcode_a1mini_bs020400_full_single_tpu.gcode");
  auto without = [](std::string text, std::string_view prefix) {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // The A1 mini plate sliced for ABS: its header's density, not PLA's.
  const std::string unweighed = without(a1, "; total filament weight");
  const std::string abs = replaced(replaced(unweighed, "filament_density: 1.24", "filament_density: 1.04"),
                                   "filament_density = 1.24", "filament_density = 1.04");
  const std::string no_density = without(without(unweighed, "; filament_density"), "; filament_diameter");
  const double mm = Parse(a1).e_per_tool.at(0);
  const double r_cm = 2.85 / 20;
  struct Case {
    const char* what;
    std::string gcode;
    FilamentDefaults defaults;
    double want;
  } cases[] = {
      {"the file's weight", a1, {}, 0.23},
      {"ABS by the header's density", abs, {}, mm * GramsPerMm(1.04)},
      {"one filament, no density in the file: the loaded spool's", no_density, {1.04, 1.75}, mm * GramsPerMm(1.04)},
      {"the loaded spool's diameter too", no_density, {1.24, 2.85}, mm / 10 * std::numbers::pi * r_cm * r_cm * 1.24},
      {"nothing known: PLA at 1.75 mm", no_density, {}, mm * GramsPerMm(1.24)},
  };
  for (const Case& c : cases) {
    std::optional<SliceInfo> info = ToSliceInfo(Parse(c.gcode), c.defaults);
    ASSERT_TRUE(info) << c.what;
    EXPECT_NEAR(info->total_grams, c.want, 1e-9) << c.what;
    EXPECT_NEAR(*info->layers->TotalOf(1), c.want, 1e-5) << c.what;
  }

  // Filaments 1 and 3 of three: the weights line up with "; filament: 1,3",
  // the densities with the project's filaments.
  const std::string header = TestData("bambu_gcode_a1mini_bs020202_header_used_1_3.gcode");
  const std::string moves = "M83\nM73 L1\nT0\nG1 X1 E2854.12\nM73 L2\nT2\nG1 X2 E870.33\n";
  const std::string unweighed_13 = without(header, "; total filament weight");
  struct MultiCase {
    const char* what;
    std::string gcode;
    double want1;
    double want3;
  } multi[] = {
      {"weights by the used list", header + moves, 8.38, 2.60},
      {"without the used list, by the tools that fed", without(header, "; filament:") + moves, 8.38, 2.60},
      {"densities by the project's filament", unweighed_13 + moves, 2854.12 * GramsPerMm(1.22),
       870.33 * GramsPerMm(1.24)},
  };
  for (const MultiCase& c : multi) {
    std::optional<SliceInfo> info = ToSliceInfo(Parse(c.gcode), {1.04, 1.75});  // two filaments: no spool density
    ASSERT_TRUE(info) << c.what;
    ASSERT_EQ(info->filaments.size(), 2u) << c.what;
    EXPECT_EQ(info->filaments[0].index, 1) << c.what;
    EXPECT_EQ(info->filaments[1].index, 3) << c.what;
    EXPECT_NEAR(info->filaments[0].grams, c.want1, 0.005) << c.what;
    EXPECT_NEAR(info->filaments[1].grams, c.want3, 0.005) << c.what;
    EXPECT_NEAR(info->total_grams, c.want1 + c.want3, 1e-9) << c.what;
    EXPECT_NEAR(*info->layers->GramsAt(1, 1), c.want1, 1e-4) << c.what;
    EXPECT_NEAR(*info->layers->GramsAt(3, 1), 0, 1e-9) << c.what;
    EXPECT_NEAR(*info->layers->GramsAt(3, 2), c.want3, 1e-4) << c.what;
  }
}

TEST(ParseGcodeTest, LongLinesGrowTheBufferUpToItsLimit) {
  std::string comment = "; thumbnail " + std::string(3u << 20, 'A') + "\n";
  EXPECT_EQ(Parse("G1 E1\n" + comment + "G1 E2\n").e_per_tool, (std::map<int, double>{{0, 3}}));
  // A 5 MiB line ends the pass; what came before it counts.
  std::string huge = "; thumbnail " + std::string(5u << 20, 'A') + "\n";
  EXPECT_EQ(Parse("G1 E1\n" + huge + "G1 E2\n").e_per_tool, (std::map<int, double>{{0, 1}}));
}

TEST(ParseGcodeTest, ReadErrorEndsThePassWithWhatWasCounted) {
  std::string gcode = "G1 E1\nG1 E2\nG1 E4\n";
  StringReader reader(gcode, 4096, gcode.find("G1 E4") + 4);
  // The line cut by the error does not count.
  EXPECT_EQ(ParseGcode(reader).e_per_tool, (std::map<int, double>{{0, 3}}));
}

TEST(ParseGcodeTest, BinaryGarbageCountsNothing) {
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1103515245 + 12345;
    garbage += static_cast<char>(x >> 24);
  }
  GcodeStats stats = Parse(garbage);
  for (const auto& [tool, mm] : stats.e_per_tool) EXPECT_TRUE(std::isfinite(mm)) << tool;
  EXPECT_TRUE(std::isfinite(stats.total_g));
}

}  // namespace
}  // namespace vigla
