/*
 * Builds the JSON reports a simulated Bambu printer sends along a job. Each holds just the keys
 * that change, so it makes sense only merged into the earlier state: Printing() relies on
 * Prepare() for the job's names. The spool functions derive their change from the current "ams"
 * object, and WholeJob() strings the job reports into a timed script.
 */
#include "tools/bambu_sim/job_script.h"

#include <fmt/format.h>
#include <charconv>

#include "base/num.h"

namespace vigla::sim {
namespace {

// Stages of "stg_cur" that the scripts use.
constexpr int kStagePrinting = 0;
constexpr int kStageHeatingBed = 2;
constexpr int kStageFilamentRunOut = 6;
constexpr int kStagePausedByUser = 16;
constexpr int kStageIdle = 255;
// "print_error" of a run-out on a P1 printer (0300_8004).
constexpr int64_t kRunOutError = 50364420;

// The state's "tray_exist_bits" as a number; 0 when missing.
uint64_t TrayBits(const JsonObject& ams) {
  // The text is hexadecimal without a prefix, so "f" means trays 0 to 3. from_chars leaves the
  // zero in place when it cannot parse.
  uint64_t bits = 0;
  const std::string text = TextMember(ams, "tray_exist_bits");
  std::from_chars(text.data(), text.data() + text.size(), bits, 16);
  return bits;
}

}  // namespace

JsonObject Prepare(const SimJob& job) {
  JsonObject report{{"gcode_state", "PREPARE"},
                    {"subtask_name", job.subtask_name},
                    {"gcode_file", job.gcode_file},
                    {"task_id", job.task_id},
                    {"mc_percent", 0},
                    {"mc_remaining_time", job.minutes},
                    {"stg_cur", kStageHeatingBed},
                    {"print_error", 0}};
  if (job.layers > 0) report.merge(JsonObject{{"layer_num", 0}, {"total_layer_num", job.layers}});
  return report;
}

JsonObject Printing(const SimJob& job, int percent) {
  // Multiplying before dividing keeps the integer result useful: 30 minutes at 40 percent leave 30
  // * 60 / 100 = 18.
  JsonObject report{{"gcode_state", "RUNNING"},
                    {"mc_percent", percent},
                    {"mc_remaining_time", job.minutes * (100 - percent) / 100},
                    {"stg_cur", kStagePrinting}};
  if (job.layers > 0) {
    report.merge(JsonObject{{"layer_num", job.layers * percent / 100}, {"total_layer_num", job.layers}});
  }
  return report;
}

JsonObject PausedByUser() { return JsonObject{{"gcode_state", "PAUSE"}, {"stg_cur", kStagePausedByUser}}; }

JsonObject RanOut() {
  // Printing() does not reset "print_error", so in a merged state the error lasts until a report
  // such as Prepare() sets it to 0.
  return JsonObject{{"gcode_state", "PAUSE"}, {"stg_cur", kStageFilamentRunOut}, {"print_error", kRunOutError}};
}

JsonObject Finished() {
  return JsonObject{{"gcode_state", "FINISH"}, {"mc_percent", 100}, {"mc_remaining_time", 0}, {"stg_cur", kStageIdle}};
}

JsonObject Failed(int64_t print_error) {
  return JsonObject{{"gcode_state", "FAILED"}, {"print_error", print_error}, {"stg_cur", kStageIdle}};
}

JsonObject Warnings(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  JsonArray hms;
  for (const auto& [attr, code] : entries) {
    // Widened to 64 bits so that values above 2^31 stay positive.
    hms.emplace_back(JsonObject{{"attr", static_cast<int64_t>(attr)}, {"code", static_cast<int64_t>(code)}});
  }
  return JsonObject{{"hms", std::move(hms)}};
}

JsonObject SpoolRemoved(const JsonObject& ams, int unit, int tray) {
  // Each unit takes four bits: unit 1, tray 2 is bit 6, so "ff" becomes "bf". The tray's own entry
  // is not sent.
  const uint64_t bits = TrayBits(ams) & ~(uint64_t{1} << (4 * unit + tray));
  return JsonObject{{"ams", JsonObject{{"tray_exist_bits", fmt::format("{:x}", bits)}}}};
}

JsonObject SpoolInserted(const JsonObject& ams, int unit, int tray, const std::string& tray_uuid) {
  // Starts from a full copy because the list of units is sent whole; the other trays must keep
  // their data.
  JsonObject changed = ams;
  const uint64_t bits = TrayBits(ams) | uint64_t{1} << (4 * unit + tray);
  changed.insert_or_assign("tray_exist_bits", fmt::format("{:x}", bits));
  JsonArray units;
  if (const JsonArray* old_units = ArrayMember(ams, "ams")) units = *old_units;
  for (JsonValue& u : units) {
    // If no unit or tray matches, the list goes out unchanged, though the presence bit is still
    // set.
    if (!u.IsObject() || IntegerPart(Num(u.AsObject(), "id").value) != unit) continue;
    JsonValue* trays = nullptr;
    if (auto it = u.AsObject().find("tray"); it != u.AsObject().end() && it->second.IsArray()) trays = &it->second;
    if (trays == nullptr) continue;
    for (JsonValue& t : trays->AsArray()) {
      if (!t.IsObject() || IntegerPart(Num(t.AsObject(), "id").value) != tray) continue;
      t.AsObject().insert_or_assign("tray_uuid", tray_uuid);
      t.AsObject().insert_or_assign("tray_type", "PLA");
    }
  }
  changed.insert_or_assign("ams", std::move(units));
  return JsonObject{{"ams", std::move(changed)}};
}

// Gives 12 steps: Prepare() at once, ten reports from 0 to 90 percent, then Finished(), which
// alone reports 100.
std::vector<ScriptStep> WholeJob(const SimJob& job, std::chrono::seconds step) {
  std::vector<ScriptStep> steps{{std::chrono::seconds(0), Prepare(job)}};
  for (int percent = 0; percent < 100; percent += 10) steps.push_back({step, Printing(job, percent)});
  steps.push_back({step, Finished()});
  return steps;
}

}  // namespace vigla::sim
