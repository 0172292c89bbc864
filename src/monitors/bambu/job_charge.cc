#include "monitors/bambu/job_charge.h"

#include <algorithm>
#include <cmath>

#include "base/num.h"
#include "monitors/bambu/ams.h"
#include "monitors/bambu/report_facts.h"

namespace vigla {
namespace {

bool Printing(const std::string& g) { return g == "RUNNING" || g == "PAUSE"; }

double Percent(const BambuState& state) {
  const double p = state.mc_percent.Num().value;
  return std::isfinite(p) ? std::clamp(p, 0.0, 100.0) : 0;
}

int64_t ReportedLayer(const BambuState& state) {
  const double l = state.layer_num.Num().value;
  return std::isfinite(l) && l > 0 ? IntegerPart(std::min(l, 1e9)) : 0;
}

// The grams of the filament used by the end of `layer`, or by the progress.
double UsedOf(const SliceFilament& f, const SliceInfo& slice, int64_t layer, double progress) {
  if (slice.layers) {
    if (std::optional<double> g = slice.layers->GramsAt(f.index, layer)) return std::min(*g, f.grams);
  }
  return f.grams * progress / 100;
}

}  // namespace

void JobCharge::Note(const BambuState& state, const SliceInfo* slice) {
  if (!Printing(GcodeState(state))) return;
  r_.layer = std::max(r_.layer, ReportedLayer(state));
  r_.progress = std::max(r_.progress, Percent(state));
  // "tray_now" passes through "255" on the way to the next tray: nothing.
  std::optional<std::string> now = FeedingSlot(state);
  if (!now) return;
  if (!r_.first_feeding) r_.first_feeding = now;
  if (r_.feeding && *now != *r_.feeding) {
    std::optional<int64_t> ran_out = FilamentOfSlot(state, slice, *r_.feeding);
    // A change to another tray of the mapping is a colour change.
    const bool in_mapping = FilamentOfSlot(state, slice, *now).has_value();
    if (ran_out && !in_mapping) {
      r_.refills.push_back({*ran_out, *now, ReportedLayer(state), Percent(state)});
    }
  }
  r_.feeding = now;
}

std::string JobCharge::MappedSlot(const BambuState& state, const SliceInfo* slice, int64_t index) const {
  const std::vector<int64_t> mapping = AmsMapping(state);
  if (mapping.empty()) {
    if (slice != nullptr && slice->filaments.size() == 1 && !state.extruders.empty()) {
      if (r_.first_feeding) return *r_.first_feeding;
      return FeedingSlot(state).value_or("");
    }
    return "";
  }
  if (index < 1 || static_cast<uint64_t>(index) > mapping.size()) return "";
  return TrayIDFromMapping(mapping[static_cast<size_t>(index - 1)], ExternalHolders(state));
}

std::optional<int64_t> JobCharge::FilamentOfSlot(const BambuState& state, const SliceInfo* slice,
                                                 const std::string& slot) const {
  std::optional<int64_t> found;
  const std::vector<int64_t> mapping = AmsMapping(state);
  for (size_t i = 0; i < mapping.size(); ++i) {
    const int64_t index = static_cast<int64_t>(i) + 1;
    if (MappedSlot(state, slice, index) == slot) found = index;
  }
  if (mapping.empty() && slice != nullptr && slice->filaments.size() == 1 &&
      MappedSlot(state, slice, slice->filaments.front().index) == slot) {
    found = slice->filaments.front().index;
  }
  // A slot that took over a filament feeds it from then on.
  for (const Refill& r : r_.refills) {
    if (r.slot == slot) found = r.index;
  }
  return found;
}

int64_t JobCharge::Layer(const BambuState& state) const { return std::max(r_.layer, ReportedLayer(state)); }

double JobCharge::Progress(const BambuState& state) const { return std::max(r_.progress, Percent(state)); }

std::vector<ChargedFilament> JobCharge::Filaments(const BambuState& state, const SliceInfo& slice) const {
  const bool finished = GcodeState(state) == "FINISH";
  const int64_t layer = Layer(state);
  const double progress = Progress(state);
  std::vector<ChargedFilament> out;
  for (const SliceFilament& f : slice.filaments) {
    const double end = finished ? f.grams : UsedOf(f, slice, layer, progress);
    ChargedFilament part{&f, MappedSlot(state, &slice, f.index), 0};
    double start = 0;
    for (const Refill& r : r_.refills) {
      if (r.index != f.index) continue;
      // Its layer was printed from the new spool already.
      const double split = std::clamp(UsedOf(f, slice, r.layer - 1, r.progress), start, end);
      part.grams = split - start;
      out.push_back(part);
      part = ChargedFilament{&f, r.slot, 0};
      start = split;
    }
    part.grams = end - start;
    out.push_back(std::move(part));
  }
  return out;
}

double JobCharge::UsedGrams(const BambuState& state, const SliceInfo& slice) const {
  if (GcodeState(state) == "FINISH") return slice.total_grams;
  if (!slice.layers) return slice.total_grams * Progress(state) / 100;
  double sum = 0;
  for (const ChargedFilament& f : Filaments(state, slice)) sum += f.grams;
  return sum;
}

}  // namespace vigla
