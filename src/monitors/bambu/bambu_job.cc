#include "monitors/bambu/bambu_job.h"

#include <algorithm>
#include <cmath>

#include "base/num.h"
#include "monitors/bambu/ams.h"
#include "monitors/bambu/report_facts.h"
#include "monitors/live_job.h"

namespace vigla {
namespace {

// The job state in the live job's words; a job in preparation is "idle".
std::string LiveStatus(const std::string& g) {
  if (g == "RUNNING") return "printing";
  if (g == "PAUSE") return "paused";
  if (g == "FINISH") return "finished";
  if (g == "FAILED") return "failed";
  return "idle";
}

std::string SummaryStatus(const std::string& g) {
  if (g == "PREPARE") return "preparing";
  return LiveStatus(g);
}

// The whole total once finished, before that the share of it that the
// progress stands for, whatever a printer sends as its percentage: a share
// of 1e308 % is no figure of grams.
double UsedGrams(const std::string& g, double progress, double total) {
  if (g == "FINISH") return total;
  return std::isfinite(progress) ? total * std::clamp(progress, 0.0, 100.0) / 100 : 0;
}

}  // namespace

JsonObject BambuLiveJob(const BambuState& state, const SliceInfo* slice) {
  const std::string g = GcodeState(state);
  const double total = slice != nullptr ? slice->TotalGrams : 0;
  LiveJobValues values;
  values.Name = state.subtask_name.text();
  values.Status = LiveStatus(g);
  values.Progress = state.mc_percent.num().value;
  values.UsedGrams = UsedGrams(g, values.Progress, total);
  if (slice != nullptr) {
    const std::vector<int64_t> mapping = AmsMapping(state);
    for (const SliceFilament& f : slice->Filaments) {
      LiveJobFilament filament;
      filament.Index = f.Index;
      filament.Grams = f.Grams;
      if (f.Index >= 1 && static_cast<uint64_t>(f.Index) <= mapping.size()) {
        filament.Slot = TrayIDFromMapping(mapping[static_cast<size_t>(f.Index - 1)]);
      }
      filament.Extra = JsonObject{{"material", f.Material}, {"colorHex", f.ColorHex}, {"meters", f.Meters}};
      values.Filaments.push_back(std::move(filament));
    }
  }
  JsonObject job = BuildLiveJob(values);
  job.insert_or_assign("totalGrams", RoundDecimals(total, 2));
  job.insert_or_assign("remainingMinutes", IntegerPart(state.mc_remaining_time.num().value));
  return job;
}

SummaryValues BambuSummaryValues(const BambuState& state, const SliceInfo* slice, bool connected,
                                 WallTime last_seen) {
  SummaryValues values;
  values.Status = connected ? SummaryStatus(GcodeState(state)) : "offline";
  values.Progress = state.mc_percent.num().value;
  values.File = state.subtask_name.text();
  if (slice != nullptr) {
    values.Grams = slice->TotalGrams;
    values.UsedGrams = UsedGrams(GcodeState(state), values.Progress, slice->TotalGrams);
    for (const SliceFilament& f : slice->Filaments) {
      values.Colors.push_back(f.ColorHex);
      values.Filaments.push_back({f.ColorHex, f.Material, f.Grams});
    }
  }
  if (values.Status == "printing" || values.Status == "paused") {
    values.RemainingMinutes = IntegerPart(state.mc_remaining_time.num().value);
  }
  values.NozzleTemp = state.nozzle_temper.FiniteNumber();
  values.BedTemp = state.bed_temper.FiniteNumber();
  if (std::optional<double> total = state.total_layer_num.FiniteNumber()) {
    values.TotalLayers = IntegerPart(*total);
    values.Layer = IntegerPart(state.layer_num.num().value);
  }
  values.LastSeen = last_seen;
  return values;
}

}  // namespace vigla
