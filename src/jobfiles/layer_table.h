#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vigla {

// At most this many rows: a job of more layers has neighbouring layers
// merged, each row standing for the layers up to its own.
inline constexpr size_t kMaxLayerRows = 256;
// Filament columns: the slicer's filaments 1 to 64 (tools T0 to T63).
inline constexpr size_t kMaxLayerFilaments = 64;

// The grams each filament of a job has used by the end of a layer, for
// charging a job that stopped part-way by the layer it reached.
struct LayerTable {
  std::vector<int64_t> filaments;  // the slicer's filament number of each column, from 1, rising
  std::vector<uint32_t> layers;    // the last layer of each row, rising, from 1
  std::vector<float> grams;        // row by row, one figure per column; never falling down a column

  // The grams of the filament (the slicer's number) used by the end of the
  // layer: 0 before layer 1, the last row from the last layer on, and
  // within a row of merged layers a share by the layer. None for a filament
  // the table does not hold.
  std::optional<double> GramsAt(int64_t filament, int64_t layer) const;
  // The last row's grams of the filament; none when not held.
  std::optional<double> TotalOf(int64_t filament) const;
  // Scales each column so that its last row is `grams` (a filament whose
  // column ends at 0 keeps it).
  void ScaleColumn(int64_t filament, double grams);

  bool operator==(const LayerTable&) const = default;
};

// Builds a table row by row, merging neighbouring rows past kMaxLayerRows.
// Columns are fixed once the first row has come.
class LayerTableBuilder {
 public:
  explicit LayerTableBuilder(std::vector<int64_t> filaments);
  // The grams used so far by each column at the end of `layer`; a layer not
  // above the last one replaces that row's figures.
  void EndLayer(uint32_t layer, const std::vector<double>& grams);
  LayerTable Take() &&;

 private:
  LayerTable table_;
  size_t rows_ = 0;
};

// A compact byte form of the table, to keep with a run: version, column and
// row counts, the columns' filament numbers, then each row's layer and
// single-precision figures, little-endian.
std::string EncodeLayerTable(const LayerTable& table);
// The table of EncodeLayerTable's bytes; none unless every bound and order
// of LayerTable holds.
std::optional<LayerTable> DecodeLayerTable(std::string_view bytes);

}  // namespace vigla
