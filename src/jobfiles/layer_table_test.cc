#include "jobfiles/layer_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vigla {
namespace {

LayerTable Table(std::vector<int64_t> filaments, std::vector<uint32_t> layers, std::vector<float> grams) {
  LayerTable t;
  t.filaments = std::move(filaments);
  t.layers = std::move(layers);
  t.grams = std::move(grams);
  return t;
}

TEST(LayerTableTest, GramsByTheLayerReached) {
  // Filaments 1 and 3; layers 1, 2 and 5 (layers 3 to 5 merged in one row).
  const LayerTable t = Table({1, 3}, {1, 2, 5}, {4, 0, 6, 1, 9, 4});
  struct Case {
    int64_t filament;
    int64_t layer;
    std::optional<double> want;
  } cases[] = {
      {1, -1, 0},
      {1, 0, 0},
      {1, 1, 4},
      {3, 1, 0},
      {1, 2, 6},
      {3, 2, 1},
      {1, 3, 7},
      {3, 4, 3},
      {1, 5, 9},
      {3, 5, 4},
      {1, 6, 9},
      {3, 1000000, 4},
      {2, 3, std::nullopt},  // not a filament of the table
  };
  for (const Case& c : cases) {
    std::optional<double> got = t.GramsAt(c.filament, c.layer);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.filament << " " << c.layer;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.filament << " " << c.layer;
    }
  }
  EXPECT_EQ(t.TotalOf(3), 4);
  EXPECT_EQ(t.TotalOf(2), std::nullopt);
}

TEST(LayerTableTest, ScalingAColumnKeepsItsShape) {
  LayerTable t = Table({1, 2}, {1, 2}, {1, 2, 4, 4});
  t.ScaleColumn(1, 8);
  t.ScaleColumn(2, 0);  // a figure of 0 is a figure
  t.ScaleColumn(5, 3);  // not held: nothing
  EXPECT_EQ(t.grams, (std::vector<float>{2, 0, 8, 0}));
  LayerTable empty = Table({1}, {1, 2}, {0, 0});
  empty.ScaleColumn(1, 5);  // nothing to scale
  EXPECT_EQ(empty.grams, (std::vector<float>{0, 0}));
}

TEST(LayerTableBuilderTest, MergesNeighbouringLayersPastTheBound) {
  LayerTableBuilder builder({2});
  for (uint32_t layer = 1; layer <= 1525; ++layer) builder.EndLayer(layer, {layer * 0.5});
  const LayerTable t = std::move(builder).Take();
  ASSERT_EQ(t.layers.size(), kMaxLayerRows);
  EXPECT_EQ(t.layers.back(), 1525u);
  EXPECT_FLOAT_EQ(t.grams.back(), 762.5f);
  for (size_t r = 1; r < t.layers.size(); ++r) EXPECT_LT(t.layers[r - 1], t.layers[r]);
  // Within merged rows the share by layer stays close to the truth.
  for (int64_t layer : {1, 7, 100, 763, 1524}) EXPECT_NEAR(*t.GramsAt(2, layer), layer * 0.5, 0.5) << layer;
}

TEST(LayerTableBuilderTest, FiguresNeverFallAndRepeatedLayersReplace) {
  LayerTableBuilder builder({1, 2});
  builder.EndLayer(1, {5, 1});
  builder.EndLayer(2, {4.2, 1});  // a retraction at the layer's end
  builder.EndLayer(2, {6, 2});    // the same layer again: replaces it
  builder.EndLayer(3, {-1, std::nan("")});
  const LayerTable t = std::move(builder).Take();
  EXPECT_EQ(t.layers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.grams, (std::vector<float>{5, 1, 6, 2, 6, 2}));
}

TEST(LayerTableCodingTest, RoundTrips) {
  LayerTableBuilder builder({1, 4, 64});
  for (uint32_t layer = 1; layer <= 700; ++layer) builder.EndLayer(layer, {layer * 0.1, layer * 0.01, 0});
  const LayerTable t = std::move(builder).Take();
  const std::string bytes = EncodeLayerTable(t);
  EXPECT_EQ(bytes.size(), 4 + 3 + kMaxLayerRows * 4 * 4);
  EXPECT_EQ(DecodeLayerTable(bytes), t);
}

TEST(LayerTableCodingTest, RefusesWhatNoTableWrites) {
  const std::string good = EncodeLayerTable(Table({1, 2}, {1, 3}, {1, 0, 2, 1}));
  ASSERT_TRUE(DecodeLayerTable(good));
  auto with = [&](size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };
  auto with_float = [&](size_t at, float value) {
    std::string b = good;
    uint32_t bits = std::bit_cast<uint32_t>(value);
    std::memcpy(b.data() + at, &bits, 4);
    return b;
  };
  // Layout: 4 header bytes, 2 filaments, then rows of a layer and 2 figures.
  const size_t row1 = 6;
  const size_t row2 = row1 + 12;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another version", with(0, 2)},
      {"no columns", with(1, 0)},
      {"more columns than filaments", with(1, 65)},
      {"rows beyond the bound", with(3, 1)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte too many", good + "x"},
      {"filament 0", with(4, 0)},
      {"filaments not rising", with(5, 1)},
      {"layer 0", with(row1, 0)},
      {"layers not rising", with(row2, 1)},
      {"grams falling", with_float(row2 + 4, 0.5f)},
      {"negative grams", with_float(row1 + 4, -1)},
      {"NaN", with_float(row2 + 8, std::nanf(""))},
      {"infinite", with_float(row2 + 8, std::numeric_limits<float>::infinity())},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeLayerTable(c.bytes), std::nullopt) << c.what;
}

}  // namespace
}  // namespace vigla
