#include "monitors/bambu/bambu_job.h"

#include <algorithm>
#include <cmath>

#include "base/num.h"
#include "monitors/bambu/ams.h"
#include "monitors/bambu/report_facts.h"
#include "monitors/live_job.h"

namespace vigla {
namespace {

// 0300_400C: the task was cancelled.
constexpr int64_t kCancelled = 50348044;

std::string SummaryStatus(const BambuState& state) {
  const std::string g = GcodeState(state);
  if (g == "PREPARE") return "preparing";
  if (g == "FAILED" && CancelledByUser(state)) return "stopped";
  return std::string(LiveJobStatus(g));
}

}  // namespace

std::string_view LiveJobStatus(std::string_view gcode_state) {
  if (gcode_state == "RUNNING") return "printing";
  if (gcode_state == "PAUSE") return "paused";
  if (gcode_state == "FINISH") return "finished";
  if (gcode_state == "FAILED") return "failed";
  return "idle";
}

bool CancelledByUser(const BambuState& state) {
  return IntegerPart(state.print_error.Num().value) == kCancelled ||
         IntegerPart(state.fail_reason.Num().value) == kCancelled;
}

JsonObject BambuLiveJob(const BambuState& state, const SliceInfo* slice, const JobCharge& charge) {
  const std::string g = GcodeState(state);
  const double total = slice != nullptr ? slice->total_grams : 0;
  LiveJobValues values;
  values.name = state.subtask_name.Text();
  values.status = LiveJobStatus(g);
  values.progress = state.mc_percent.Num().value;
  if (slice != nullptr) {
    values.used_grams = charge.UsedGrams(state, *slice);
    for (const ChargedFilament& part : charge.Filaments(state, *slice)) {
      const SliceFilament& f = *part.filament;
      LiveJobFilament filament;
      filament.index = f.index;
      filament.grams = part.grams;
      filament.slot = part.slot;
      filament.extra = JsonObject{{"material", f.material}, {"colorHex", f.color_hex}, {"meters", f.meters}};
      values.filaments.push_back(std::move(filament));
    }
  }
  JsonObject job = BuildLiveJob(values);
  job.insert_or_assign("totalGrams", RoundDecimals(total, 2));
  job.insert_or_assign("remainingMinutes", IntegerPart(state.mc_remaining_time.Num().value));
  return job;
}

SummaryValues BambuSummaryValues(const BambuState& state, const SliceInfo* slice, bool connected, WallTime last_seen,
                                 const JobCharge& charge) {
  SummaryValues values;
  values.status = connected ? SummaryStatus(state) : "offline";
  values.progress = state.mc_percent.Num().value;
  values.file = state.subtask_name.Text();
  if (slice != nullptr) {
    values.grams = slice->total_grams;
    values.used_grams = charge.UsedGrams(state, *slice);
    for (const SliceFilament& f : slice->filaments) values.colors.push_back(f.color_hex);
    // What each spool gave so far, as the live job charges it.
    for (const ChargedFilament& part : charge.Filaments(state, *slice)) {
      values.filaments.push_back({part.filament->color_hex, part.filament->material, part.grams});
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
