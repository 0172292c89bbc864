#include "jobfiles/layer_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vigla {
namespace {

constexpr uint8_t kVersion = 1;

std::optional<size_t> Column(const LayerTable& table, int64_t filament) {
  auto it = std::find(table.filaments.begin(), table.filaments.end(), filament);
  if (it == table.filaments.end()) return std::nullopt;
  return static_cast<size_t>(it - table.filaments.begin());
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::optional<double> LayerTable::GramsAt(int64_t filament, int64_t layer) const {
  std::optional<size_t> column = Column(*this, filament);
  if (!column) return std::nullopt;
  const size_t width = filaments.size();
  if (layer < 1 || layers.empty()) return 0.0;
  auto row = std::lower_bound(layers.begin(), layers.end(), static_cast<uint64_t>(layer),
                              [](uint32_t a, uint64_t b) { return a < b; });
  if (row == layers.end()) return grams[(layers.size() - 1) * width + *column];
  const size_t r = static_cast<size_t>(row - layers.begin());
  const double end = grams[r * width + *column];
  const double before = r == 0 ? 0.0 : grams[(r - 1) * width + *column];
  const double first = r == 0 ? 0.0 : layers[r - 1];
  // A row of merged layers: the layer's share of the row, by its place.
  return before + (end - before) * (static_cast<double>(layer) - first) / (layers[r] - first);
}

std::optional<double> LayerTable::TotalOf(int64_t filament) const {
  std::optional<size_t> column = Column(*this, filament);
  if (!column) return std::nullopt;
  if (layers.empty()) return 0.0;
  return grams[(layers.size() - 1) * filaments.size() + *column];
}

void LayerTable::ScaleColumn(int64_t filament, double target) {
  std::optional<double> total = TotalOf(filament);
  if (!total || !(*total > 0) || !std::isfinite(target) || target < 0) return;
  const double factor = target / *total;
  std::optional<size_t> column = Column(*this, filament);
  for (size_t r = 0; r < layers.size(); ++r) {
    float& g = grams[r * filaments.size() + *column];
    g = static_cast<float>(g * factor);
  }
}

LayerTableBuilder::LayerTableBuilder(std::vector<int64_t> filaments) { table_.filaments = std::move(filaments); }

void LayerTableBuilder::EndLayer(uint32_t layer, const std::vector<double>& grams) {
  const size_t width = table_.filaments.size();
  if (!table_.layers.empty() && layer <= table_.layers.back()) {
    table_.layers.back() = std::max(table_.layers.back(), layer);
    table_.grams.resize(table_.grams.size() - width);
  } else {
    if (table_.layers.size() == 2 * kMaxLayerRows) {
      // Every other row goes: the rows kept stand for the layers up to theirs.
      size_t kept = 0;
      for (size_t r = 1; r < table_.layers.size(); r += 2, ++kept) {
        table_.layers[kept] = table_.layers[r];
        std::copy_n(table_.grams.begin() + static_cast<ptrdiff_t>(r * width), width,
                    table_.grams.begin() + static_cast<ptrdiff_t>(kept * width));
      }
      table_.layers.resize(kept);
      table_.grams.resize(kept * width);
    }
    table_.layers.push_back(layer);
  }
  const size_t row = table_.layers.size() - 1;
  for (size_t c = 0; c < width; ++c) {
    double g = c < grams.size() && std::isfinite(grams[c]) ? std::max(grams[c], 0.0) : 0.0;
    // The figures never fall: a retraction at a layer's end is pushed back.
    if (row > 0) g = std::max(g, static_cast<double>(table_.grams[(row - 1) * width + c]));
    table_.grams.push_back(static_cast<float>(g));
  }
}

LayerTable LayerTableBuilder::Take() && {
  const size_t n = table_.layers.size();
  if (n <= kMaxLayerRows) return std::move(table_);
  // Evenly spread rows, always with the last.
  const size_t width = table_.filaments.size();
  LayerTable out;
  out.filaments = table_.filaments;
  for (size_t k = 0; k < kMaxLayerRows; ++k) {
    const size_t r = ((k + 1) * n + kMaxLayerRows - 1) / kMaxLayerRows - 1;
    out.layers.push_back(table_.layers[r]);
    out.grams.insert(out.grams.end(), table_.grams.begin() + static_cast<ptrdiff_t>(r * width),
                     table_.grams.begin() + static_cast<ptrdiff_t>((r + 1) * width));
  }
  return out;
}

std::string EncodeLayerTable(const LayerTable& table) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(table.filaments.size()));
  out.push_back(static_cast<char>(table.layers.size() & 0xFF));
  out.push_back(static_cast<char>(table.layers.size() >> 8));
  for (int64_t f : table.filaments) out.push_back(static_cast<char>(f));
  const size_t width = table.filaments.size();
  for (size_t r = 0; r < table.layers.size(); ++r) {
    PutU32(out, table.layers[r]);
    for (size_t c = 0; c < width; ++c) PutU32(out, std::bit_cast<uint32_t>(table.grams[r * width + c]));
  }
  return out;
}

std::optional<LayerTable> DecodeLayerTable(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || p[0] != kVersion) return std::nullopt;
  const size_t width = p[1];
  const size_t rows = size_t{p[2]} | size_t{p[3]} << 8;
  if (width == 0 || width > kMaxLayerFilaments || rows > kMaxLayerRows) return std::nullopt;
  if (bytes.size() != 4 + width + rows * 4 * (1 + width)) return std::nullopt;
  LayerTable table;
  p += 4;
  for (size_t c = 0; c < width; ++c) {
    const int64_t f = p[c];
    if (f < 1 || f > static_cast<int64_t>(kMaxLayerFilaments) || (c > 0 && f <= table.filaments.back())) {
      return std::nullopt;
    }
    table.filaments.push_back(f);
  }
  p += width;
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t layer = GetU32(p);
    if (layer < 1 || (r > 0 && layer <= table.layers.back())) return std::nullopt;
    table.layers.push_back(layer);
    p += 4;
    for (size_t c = 0; c < width; ++c, p += 4) {
      const float g = std::bit_cast<float>(GetU32(p));
      if (!std::isfinite(g) || g < 0 || (r > 0 && g < table.grams[(r - 1) * width + c])) return std::nullopt;
      table.grams.push_back(g);
    }
  }
  return table;
}

}  // namespace vigla
