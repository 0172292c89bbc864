#pragma once

#include <cstdint>
#include <optional>

#include "jobfiles/archive_sink.h"
#include "jobfiles/gcode_stats.h"

namespace vigla {

// Streams the plate's own G-code out of a job archive through ParseGcode,
// never unpacking it whole: the entry "Metadata/plate_<plate>.gcode", or
// for plate -1 (unknown) the archive's one plate G-code. None when there is
// no such entry, or it cannot be opened or read to its end.
std::optional<GcodeStats> ParsePlateGcode(const JobArchive& archive, int64_t plate);

// The slice information's figures with the table of grams by layer that
// the plate's G-code gives, each filament's column scaled to the slice
// information's figure, so that the whole job still shows the slicer's.
// The figures stay as they are when the archive holds no usable plate
// G-code.
void AddPlateLayers(SliceInfo& info, const JobArchive& archive, int64_t plate, const FilamentDefaults& defaults);

}  // namespace vigla
