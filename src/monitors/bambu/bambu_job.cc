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
  const double total = slice != nullptr ? slice->total_grams : 0;
  LiveJobValues values;
  values.name = state.subtask_name.Text();
  values.status = LiveStatus(g);
  values.progress = state.mc_percent.Num().value;
  values.used_grams = UsedGrams(g, values.progress, total);
  if (slice != nullptr) {
    const std::vector<int64_t> mapping = AmsMapping(state);
    for (const SliceFilament& f : slice->filaments) {
      LiveJobFilament filament;
      filament.index = f.index;
      filament.grams = f.grams;
      if (f.index >= 1 && static_cast<uint64_t>(f.index) <= mapping.size()) {
        filament.slot = TrayIDFromMapping(mapping[static_cast<size_t>(f.index - 1)]);
      }
      filament.extra = JsonObject{{"material", f.material}, {"colorHex", f.color_hex}, {"meters", f.meters}};
      values.filaments.push_back(std::move(filament));
    }
  }
  JsonObject job = BuildLiveJob(values);
  job.insert_or_assign("totalGrams", RoundDecimals(total, 2));
  job.insert_or_assign("remainingMinutes", IntegerPart(state.mc_remaining_time.Num().value));
  return job;
}

SummaryValues BambuSummaryValues(const BambuState& state, const SliceInfo* slice, bool connected, WallTime last_seen) {
  SummaryValues values;
  values.status = connected ? SummaryStatus(GcodeState(state)) : "offline";
  values.progress = state.mc_percent.Num().value;
  values.file = state.subtask_name.Text();
  if (slice != nullptr) {
    values.grams = slice->total_grams;
    values.used_grams = UsedGrams(GcodeState(state), values.progress, slice->total_grams);
    for (const SliceFilament& f : slice->filaments) {
      values.colors.push_back(f.color_hex);
      values.filaments.push_back({f.color_hex, f.material, f.grams});
    }
  }
  if (values.status == "printing" || values.status == "paused") {
    values.remaining_minutes = IntegerPart(state.mc_remaining_time.Num().value);
  }
  values.nozzle_temp = state.nozzle_temper.FiniteNumber();
  values.bed_temp = state.bed_temper.FiniteNumber();
  if (std::optional<double> total = state.total_layer_num.FiniteNumber()) {
    values.total_layers = IntegerPart(*total);
    values.layer = IntegerPart(state.layer_num.Num().value);
  }
  values.last_seen = last_seen;
  return values;
}

}  // namespace vigla
