#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobfiles/byte_reader.h"
#include "jobfiles/slice_info.h"

namespace vigla {

// What one pass over a G-code file gathers.
struct GcodeStats {
  double total_g = 0;                // the slicer's total weight comment; 0 when absent or not a number
  std::vector<std::string> colours;  // the slicer's colour list, entry n for tool n, untrimmed
  std::vector<std::string> types;    // the slicer's material list, the same way
  std::map<int, double> e_per_tool;  // net filament fed per tool, in millimetres
};

// The line buffer of the G-code reader starts at the first size and grows up
// to the second; a longer line ends the pass.
inline constexpr size_t kGcodeLineBufferStart = 64 * 1024;
inline constexpr size_t kGcodeLineBufferMax = 4 * 1024 * 1024;

// Weight estimate for files without a weight comment: filament of 1.75 mm
// diameter (cross-section in cm²) and a density in g/cm³.
inline constexpr double kFilamentCrossSectionCm2 = 0.024052818754046853;
inline constexpr double kFilamentDensity = 1.24;
// Filaments whose share of the weight is below this many grams are not listed.
inline constexpr double kMinFilamentGrams = 0.05;

// Reads G-code line by line as it arrives, never holding the whole file,
// and adds up the filament each tool extrudes. A read error or an over-long
// line ends the pass; what was counted until then is the result.
GcodeStats ParseGcode(ByteReader& data);

// The number after the letter in the first word (after the command) that
// starts with the letter and has something after it; none when there is no
// such word or its number does not parse.
std::optional<double> GcodeArg(std::string_view line, char letter);

// The totals as filament usage: grams from the weight comment or estimated
// from the length, shared out by each tool's length. None when nothing was
// extruded, no tool reaches kMinFilamentGrams, or the figures are not sane.
std::optional<SliceInfo> ToSliceInfo(const GcodeStats& stats);

}  // namespace vigla
