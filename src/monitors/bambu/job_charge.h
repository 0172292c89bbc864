#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobfiles/slice_info.h"
#include "monitors/bambu/bambu_state.h"

namespace vigla {

// The AMS fed a filament from another slot from a layer on: its spool ran
// out and a tray outside the job's mapping took over.
struct Refill {
  int64_t index = 0;  // the slicer's filament
  std::string slot;   // the slot that feeds it from then on
  int64_t layer = 0;  // the layer being printed when it took over
  double progress = 0;

  bool operator==(const Refill&) const = default;
};

// One holder's part of a filament of a job.
struct ChargedFilament {
  const SliceFilament* filament = nullptr;
  std::string slot;
  double grams = 0;
};

// What a job has taken off which spool, as far as its reports tell: the
// layer and progress it reached while printing (a report at its end may
// say 0) and the slots that took over a filament.
class JobCharge {
 public:
  // How far the job got as its reports told, kept with its run so that a
  // restarted agent goes on from there.
  struct Reached {
    int64_t layer = 0;
    double progress = 0;
    std::optional<std::string> feeding;  // the last slot seen feeding while printing
    std::optional<std::string> first_feeding;
    std::vector<Refill> refills;

    bool operator==(const Reached&) const = default;
  };

  JobCharge() = default;
  explicit JobCharge(Reached reached) : r_(std::move(reached)) {}

  // Follows the merged state after each report of the job; `slice` is the
  // job's figures once known.
  void Note(const BambuState& state, const SliceInfo* slice);

  // The grams of each filament by slot: finished, the slicer's figures;
  // otherwise by the layer reached from the table where it holds the
  // filament, else by the progress. A refilled filament gives one part per
  // slot, split at the layer the refill began.
  std::vector<ChargedFilament> Filaments(const BambuState& state, const SliceInfo& slice) const;
  // The grams used: their sum, or without a table the total by the progress.
  double UsedGrams(const BambuState& state, const SliceInfo& slice) const;

  int64_t Layer(const BambuState& state) const;
  double Progress(const BambuState& state) const;
  const std::vector<Refill>& Refills() const { return r_.refills; }
  const Reached& GetReached() const { return r_; }

 private:
  // The slot of the job's mapping for the filament; for a one-filament job
  // without a mapping on a printer with an extruder block, the first slot
  // seen feeding it.
  std::string MappedSlot(const BambuState& state, const SliceInfo* slice, int64_t index) const;
  // The filament the slot feeds now, after the refills so far.
  std::optional<int64_t> FilamentOfSlot(const BambuState& state, const SliceInfo* slice, const std::string& slot) const;

  Reached r_;
};

}  // namespace vigla
