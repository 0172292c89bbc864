#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobfiles/layer_table.h"

namespace vigla {

// The filament usage of one filament of a job. Consumers that write it as
// JSON use the names "index", "material", "colorHex", "grams" and "meters".
struct SliceFilament {
  int64_t index = 0;  // filament number of the slicer project, 1 for the first; 0 when unknown
  std::string material;
  std::string color_hex;
  double grams = 0;
  double meters = 0;

  bool operator==(const SliceFilament&) const = default;
};

// The filament usage of one job (one plate).
struct SliceInfo {
  double total_grams = 0;
  std::vector<SliceFilament> filaments;  // in the order of the file
  // The grams by layer, from the job's G-code; none when it gave none.
  std::optional<LayerTable> layers;

  bool operator==(const SliceInfo&) const = default;
};

// The slice information entry of an archive is read up to this size; an
// entry that declares more is not read at all. Real ones are a few
// kilobytes; the XML tree built from the text takes many times its size,
// so the cap bounds the tree too.
inline constexpr size_t kMaxSliceInfoBytes = 1 << 20;

// No job uses more filament than this; a larger total is a broken or
// hostile file.
inline constexpr double kMaxJobGrams = 100000;

// True when every figure is a finite number, none is negative, and the
// total and the sum of the filaments are at most kMaxJobGrams. Logs why
// not, naming the source of the figures.
bool SaneFigures(const SliceInfo& info, std::string_view source);

// The plate number in a G-code file path ("plate_2" gives 2), or -1.
int64_t PlateIndex(std::string_view gcode_file);

// Reads the per-filament usage of one plate from a job's 3MF archive (a ZIP
// holding "Metadata/slice_info.config"). plate is the plate being printed,
// or -1 when unknown (then the first plate). None when the archive, the
// entry or the XML is unusable, the plate is not there, or no filament of it
// has a positive weight, and when the figures are not sane.
std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int64_t plate);
// The same from an archive held in an open file, read through a descriptor
// of its own; fd stays open.
std::optional<SliceInfo> ParseSliceInfoFile(int fd, int64_t plate);

}  // namespace vigla
