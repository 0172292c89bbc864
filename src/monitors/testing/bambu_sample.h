#pragma once

#include "tools/bambu_sim/job_script.h"

namespace vigla::testing {

// The Bambu Lab printer and job that most monitor tests describe: a P1S
// with the serial of its reports, and a Benchy sent from the slicer.
inline constexpr char kBambuSerial[] = "01P00A123456789";
inline constexpr char kBambuKey[] = "bambu:01P00A123456789";
inline constexpr char kBambuAccessCode[] = "27182818";
inline const sim::SimJob kBenchy{"Benchy", "Benchy.gcode.3mf", "0", 30};

}  // namespace vigla::testing
