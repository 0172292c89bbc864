#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "jobfiles/slice_info.h"
#include "monitors/bambu/bambu_state.h"
#include "monitors/bambu/job_charge.h"
#include "monitors/summary.h"

namespace vigla {

// The job ended by the user's cancel, as a failure for 0300_400C: in
// "fail_reason" on newer firmware, in "print_error" on older.
bool CancelledByUser(const BambuState& state);

// A job's state ("gcode_state" in upper case) in the live job's words:
// "printing", "paused", "finished", "failed", and "idle" for any other
// (a job in preparation included).
std::string_view LiveJobStatus(std::string_view gcode_state);

// The live job object of a Bambu printer from its merged state and the
// job's filament usage (none while unknown): the shared members, with
// "usedGrams" the whole total once finished and before that what the job
// took by the layer it reached (by the progress without a table),
// "totalGrams", "remainingMinutes", and per filament and slot that fed it
// its "grams" so far, "material", "colorHex" and "meters".
JsonObject BambuLiveJob(const BambuState& state, const SliceInfo* slice, const JobCharge& charge = {});

// The panel's values for a Bambu printer: "offline" without a connection,
// otherwise the job state ("preparing" included, "stopped" for a cancel); the grams used, and each
// filament's per slot that fed it, as the live job counts them; remaining minutes only while printing
// or paused.
SummaryValues BambuSummaryValues(const BambuState& state, const SliceInfo* slice, bool connected, WallTime last_seen,
                                 const JobCharge& charge = {});

}  // namespace vigla
