#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "jobfiles/slice_info.h"
#include "monitors/bambu/bambu_state.h"
#include "monitors/summary.h"

namespace vigla {

// The live job object of a Bambu printer from its merged state and the
// job's filament usage (none while unknown): the shared members, with
// "usedGrams" the whole total once finished and the share of the progress
// before, "totalGrams", "remainingMinutes", and per filament its
// "material", "colorHex", "meters" and the slot of the AMS mapping that
// feeds it.
JsonObject BambuLiveJob(const BambuState& state, const SliceInfo* slice);

// The panel's values for a Bambu printer: "offline" without a connection,
// otherwise the job state ("preparing" included); the grams used as the live
// job counts them; remaining minutes only while printing or paused.
SummaryValues BambuSummaryValues(const BambuState& state, const SliceInfo* slice, bool connected, WallTime last_seen);

}  // namespace vigla
