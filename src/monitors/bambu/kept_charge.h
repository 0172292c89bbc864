#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jobfiles/slice_info.h"
#include "monitors/bambu/job_charge.h"
#include "store/store.h"

namespace vigla {

// What a Bambu run is charged from, as the ledger keeps it with the run: the
// job's figures once they came, and how far it got.
struct KeptJobCharge {
  std::optional<SliceInfo> slice;  // none: they had not come
  JobCharge::Reached reached;
};

// The job's figures, with their table of grams by layer, in a charge of the
// run `identity` of the printer; the figures as JSON ("total" and
// "filaments" with "index", "material", "colorHex", "grams", "meters"),
// the table as EncodeLayerTable's bytes.
RunCharge ChargeOfFigures(std::string printer_key, std::string identity, const SliceInfo& slice);
// How far the run got, as JSON ("layer", "progress", "feeding",
// "firstFeeding", "refills" with "index", "slot", "layer", "progress").
RunCharge ChargeOfReached(std::string printer_key, std::string identity, const JobCharge::Reached& reached);

// What the ledger kept, read back; a part that does not read (a damaged
// file) counts as not kept, and figures that are not sane as none.
KeptJobCharge ReadKeptCharge(const RunCharge& kept);

}  // namespace vigla
