#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobfiles/byte_reader.h"
#include "jobfiles/slice_info.h"

namespace vigla {

// The filament fed by the end of one layer (or the last of merged layers).
struct GcodeLayer {
  uint32_t layer = 0;  // from 1
  std::map<int, double> e_per_tool;
};

// What one pass over a G-code file gathers.
struct GcodeStats {
  // The slicer's total weight comment: the sum of its list (one figure per
  // filament used); 0 when absent or a figure does not parse.
  double total_g = 0;
  std::vector<double> weights;       // that list, in the order of `used`
  std::vector<int64_t> used;         // the slicer's filaments used ("; filament: 1,3"), from 1
  std::vector<std::string> colours;  // the slicer's colour list, entry n for tool n, untrimmed
  std::vector<std::string> types;    // the slicer's material list, the same way
  std::vector<double> densities;     // g/cm³ per project filament, entry n for tool n; 0 where not a number
  std::vector<double> diameters;     // mm, the same way
  std::map<int, double> e_per_tool;  // net filament fed per tool, in millimetres
  // The filament fed per tool by the end of each layer, in millimetres,
  // neighbouring layers merged past a bound; empty when the file marks no
  // layer and moves no Z while extruding.
  std::vector<GcodeLayer> layers;
};

// The G-code reader reads in pieces of the first size; a line of the second
// size or more ends the pass.
inline constexpr size_t kGcodeReadBytes = 64 * 1024;
inline constexpr size_t kGcodeLineBufferMax = 4 * 1024 * 1024;

// Weight estimate for files without a weight comment: filament of 1.75 mm
// diameter (cross-section in cm²) and a density in g/cm³.
inline constexpr double kFilamentCrossSectionCm2 = 0.024052818754046853;
inline constexpr double kFilamentDensity = 1.24;
// Filaments whose share of the weight is below this many grams are not listed.
inline constexpr double kMinFilamentGrams = 0.05;

class GcodePass;

// Takes G-code in pieces as they arrive, line by line, never holding more
// than a line, and adds up the filament each tool extrudes. A line of
// kGcodeLineBufferMax bytes or more ends the pass.
class GcodeParser {
 public:
  GcodeParser();
  ~GcodeParser();
  GcodeParser(GcodeParser&&) noexcept;
  GcodeParser& operator=(GcodeParser&&) noexcept;

  // The next piece; false once the pass has ended, and later pieces are
  // ignored.
  bool Feed(std::string_view bytes);
  // What the pass counted; `whole` when the data ended there, so that a
  // last line without a line feed counts.
  GcodeStats Finish(bool whole);

 private:
  bool End();

  std::unique_ptr<GcodePass> pass_;
  std::string partial_;  // the line begun in the last piece
  bool ended_ = false;
};

// Reads G-code through a GcodeParser as it arrives. A read error or an
// over-long line ends the pass; what was counted until then is the result.
GcodeStats ParseGcode(ByteReader& data);

// The number after the letter in the first word (after the command) that
// starts with the letter and has something after it; none when there is no
// such word or its number does not parse.
std::optional<double> GcodeArg(std::string_view line, char letter);

// What weighs the filament of a one-filament job whose file does not say:
// the loaded spool's filament.
struct FilamentDefaults {
  double density = kFilamentDensity;  // g/cm³
  double diameter = 1.75;             // mm
};

// The totals as filament usage, with the table of grams by layer: each
// tool's length weighed by its filament's density and diameter from the
// file (for a one-filament job the defaults where the file is silent, else
// 1.24 g/cm³ and 1.75 mm), or the file's weight of that filament where its
// weight list names one, or scaled to the file's one total. None when
// nothing was extruded, no tool reaches kMinFilamentGrams, or the figures
// are not sane.
std::optional<SliceInfo> ToSliceInfo(const GcodeStats& stats, const FilamentDefaults& defaults = {});

}  // namespace vigla
