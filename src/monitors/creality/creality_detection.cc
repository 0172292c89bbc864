// What the merged printer state means: events, the job object, the weight of
// the used filament and the panel summary.

#include <cmath>
#include <fmt/printf.h>
#include <numbers>

#include "base/num.h"
#include "monitors/creality/creality_monitor.h"
#include "monitors/live_job.h"
#include "monitors/summary.h"

namespace vigla {

namespace {

constexpr int64_t kPrinting = 1;
constexpr int64_t kFinished = 2;
constexpr int64_t kStopped = 4;
// The one filament holder of these printers.
constexpr std::string_view kSlot = "main";

int64_t StateCode(const CrealityState& state) { return IntegerPart(state.state.num().value); }

// Code 4 reads as "idle" here, like 0 or 7; only PanelStatusWord tells a stopped job apart.
std::string_view StatusWord(int64_t code) {
  if (code == kPrinting) return "printing";
  if (code == kFinished) return "finished";
  return "idle";
}

// The printer's error code inside an "err" value; 0 for anything else.
int64_t errCode(const CrealityState& state) { return IntegerPart(state.err.num().value); }

// The panel tells a job that ended badly from an idle printer until the next
// job starts: a cancel goes 7 (stopping) to 4 (stopped), and a job ended by
// an error leaves its code standing. The live job keeps the plainer words of
// StatusWord, which the account's documents have always carried.
std::string_view PanelStatusWord(const CrealityState& state) {
  // The order decides: a running or finished job keeps its word even with an error code standing,
  // and code 4 with an error reads "failed", not "stopped".
  const int64_t code = StateCode(state);
  if (code == kPrinting || code == kFinished) return StatusWord(code);
  if (errCode(state) != 0) return "failed";
  if (code == kStopped) return "stopped";
  return "idle";
}

int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

// The result is a view into state_, so use it before the state changes. A path without a slash
// comes back whole.
std::string_view CrealityMonitor::fileLocked() const {
  const std::string_view path = state_.printFileName.text();
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

double CrealityMonitor::usedGramsLocked() const {
  double mm = state_.usedMaterialLength.num().value;
  // Some firmware zeroes the length as the job ends; the history keeps it.
  if (!(mm > 0) && state_.printProgress.num().value >= 100) {
    // History is looked up by the full path, while estimate_g_ is looked up by the bare file name.
    auto it = history_mm_.find(state_.printFileName.text());
    mm = it == history_mm_.end() ? 0 : it->second;
  }
  // Written as a negation so that a NaN length also gives 0.
  if (!(mm > 0)) return 0;
  // Millimetres become centimetres to match a density in g/cm³: 1000 mm of 1.75 mm filament at
  // 1.24 is 1.24 × 100 × π × 0.0875² = 2.98 g.
  const double radius_cm = p_.Diameter * 0.5 / 10;
  return p_.Density * (mm / 10 * std::numbers::pi * radius_cm * radius_cm);
}

JsonObject CrealityMonitor::jobLocked() const {
  LiveJobValues values;
  values.Name = fileLocked();
  values.Status = StatusWord(StateCode(state_));
  values.Progress = state_.printProgress.num().value;
  values.UsedGrams = RoundDecimals(usedGramsLocked(), 2);
  // A weight that rounds to 0.00 leaves the filament list empty.
  if (values.UsedGrams > 0) values.Filaments.push_back({1, values.UsedGrams, std::string(kSlot), {}});
  JsonObject job = BuildLiveJob(values);
  auto estimate = estimate_g_.find(values.Name);
  job.insert_or_assign("estimatedGrams", estimate == estimate_g_.end() ? 0.0 : estimate->second);
  job.insert_or_assign("printSeconds", IntegerPart(state_.printJobTime.num().value));
  return job;
}

Event CrealityMonitor::newEventLocked(std::string_view type) const {
  Event event;
  event.Type = type;
  event.PrinterID = p_.ID;
  event.PrinterName = p_.Name;
  return event;
}

// Finds transitions by comparing state_ with prev_, the state at the last call. The first call has
// nothing to compare with, so it emits no event, though it can still write a live job.
void CrealityMonitor::detectLocked() {
  const int64_t code = StateCode(state_);
  const std::string_view path = state_.printFileName.text();
  const std::string_view file = fileLocked();
  const std::string& key = key_;
  const bool was_printing = prev_.has_value() && StateCode(*prev_) == kPrinting;

  if (was_printing && code == kFinished) {
    JsonObject job = jobLocked();
    // The estimate only fills the event's text; the job itself keeps usedGrams at 0, so the two
    // sources stay distinguishable.
    double grams = num(job, "usedGrams").value;
    if (grams == 0) grams = num(job, "estimatedGrams").value;
    Event event = newEventLocked(kPrintFinished);
    event.Body = grams > 0 ? fmt::sprintf("%s · %.0f g", file, grams) : file;
    event.Job = std::make_shared<const JsonObject>(job);
    // Whole minutes of print time tell two runs of one file apart: 1530 s gives 25.
    event.DedupKey =
        fmt::sprintf("%s|finish|%s|%d", key, path, IntegerPart(state_.printJobTime.num().value) / 60);
    hub_.Emit(std::move(event));
    // The event holds its own copy, so the job can be moved here. This write ignores the interval
    // that limits live jobs below.
    hub_.UpdateLiveJob(p_.ID, std::move(job));
  }

  if (prev_.has_value()) {
    const int64_t sensor = IntegerPart(state_.materialStatus.num().value);
    const int64_t prev_sensor = IntegerPart(prev_->materialStatus.num().value);
    const int64_t now = UnixSeconds(clock_.WallNow());
    if (code == kPrinting && sensor == 1 && prev_sensor == 0) {
      Event event = newEventLocked(kFilamentOut);
      event.Body = file;
      // Ten-minute blocks are fixed on the wall clock, so a sensor that flickers within one block
      // repeats the same key.
      event.DedupKey = fmt::sprintf("%s|runout|%s|%d", key, path, now / 600);
      hub_.Emit(std::move(event));
    }
    if (sensor == 0 && prev_sensor == 1) {
      Event event = newEventLocked(kSpoolChanged);
      event.Body = p_.Name + ": hangi makarayı taktın? Uygulamada seç.";
      event.Slot = kSlot;
      event.DedupKey = fmt::sprintf("%s|swap|%d", key, now / 60);
      hub_.Emit(std::move(event));
    }
    const int64_t err = errCode(state_);
    // A standing code is reported once, and its return to 0 is silent. The key carries no time, so
    // the same code coming back on the same file repeats its key.
    if (err != 0 && err != errCode(*prev_)) {
      Event event = newEventLocked(kPrintError);
      event.Body = fmt::sprintf("Hata kodu %d", err);
      event.DedupKey = fmt::sprintf("%s|err|%d|%s", key, err, path);
      hub_.Emit(std::move(event));
    }
  }

  if (code == kPrinting) {
    const SteadyTime now = clock_.Now();
    // Strictly more than the interval must have passed. The steady clock keeps wall time
    // corrections out of it.
    if (!last_live_.has_value() || now - *last_live_ > kLiveJobInterval) {
      last_live_ = now;
      hub_.UpdateLiveJob(p_.ID, jobLocked());
    }
  }

  // Must stay last: stored any earlier, the new state would be compared with itself and no
  // transition would show.
  prev_ = state_;
}

JsonObject CrealityMonitor::Summary() const {
  MutexLock lock(mu_);
  SummaryValues values;
  // Only the status word turns to "offline"; the other values still come from the last merged
  // state.
  values.Status = connected_ ? PanelStatusWord(state_) : "offline";
  values.Progress = state_.printProgress.num().value;
  values.File = fileLocked();
  values.Grams = RoundDecimals(usedGramsLocked(), 1);
  values.UsedGrams = values.Grams;
  if (values.Grams > 0) values.Filaments.push_back({"", "", values.Grams});
  // Seconds are cut to whole minutes, so 767 s shows 12.
  if (values.Status == "printing") values.RemainingMinutes = IntegerPart(state_.printLeftTime.num().value / 60);
  values.NozzleTemp = state_.nozzleTemp.FiniteNumber();
  values.BedTemp = state_.bedTemp0.FiniteNumber();
  // The current layer is given only along with a finite total.
  if (std::optional<double> total = state_.TotalLayer.FiniteNumber()) {
    values.TotalLayers = IntegerPart(*total);
    values.Layer = IntegerPart(state_.layer.num().value);
  }
  values.LastSeen = last_seen_;
  return BuildSummary("Creality", p_, values);
}

}  // namespace vigla
