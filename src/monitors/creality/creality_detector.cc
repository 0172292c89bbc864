#include "monitors/creality/creality_detector.h"

#include <fmt/printf.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/num.h"
#include "base/wall_time.h"
#include "monitors/live_job.h"

namespace vigla {

namespace {

constexpr int64_t kPrinting = 1;
constexpr int64_t kFinished = 2;
constexpr int64_t kStopped = 4;
constexpr int64_t kStopping = 7;  // a cancel on its way to kStopped
constexpr int64_t kPaused = 5;    // by the owner, or by a run-out
// The one filament holder of these printers.
constexpr std::string_view kSlot = "main";

// The state may come as a number or as text such as "1.000000", and both give 1 here. A state not
// yet received reads as 0, which is none of the codes above.
int64_t StateCode(const CrealityState& state) { return IntegerPart(state.state.Num().value); }

std::string_view StatusWord(int64_t code) {
  if (code == kPrinting) return "printing";
  if (code == kFinished) return "finished";
  if (code == kPaused) return "paused";
  return "idle";
}

// The printer's error code inside an "err" value; 0 for anything else.
int64_t ErrCode(const CrealityState& state) { return IntegerPart(state.err.Num().value); }

// The panel tells a job that ended badly from an idle printer until the next
// job starts: a cancel goes 7 (stopping) to 4 (stopped), and a job ended by
// an error leaves its code standing. The live job keeps the plainer words of
// StatusWord, which the account's apps know.
std::string_view PanelStatusWord(const CrealityState& state) {
  const int64_t code = StateCode(state);
  if (code == kPrinting || code == kFinished) return StatusWord(code);
  if (code == kPaused) return "paused";
  if (ErrCode(state) != 0) return "failed";
  if (code == kStopped) return "stopped";
  return "idle";
}

// The printer's own name for its current job, where its firmware gives
// one; '#' sets it apart from the moment-seen identities of other runs.
// Weighed with every message, so compared without being built.
bool HasPrinterIdentity(const CrealityState& state) {
  return !state.print_id.Text().empty() || IntegerPart(state.print_start_time.Num().value) > 0;
}
bool IsPrinterIdentity(const CrealityState& state, std::string_view identity) {
  if (!identity.starts_with('#')) return false;
  identity.remove_prefix(1);
  if (!state.print_id.Text().empty()) return identity == state.print_id.Text();
  const int64_t start = IntegerPart(state.print_start_time.Num().value);
  if (start <= 0) return false;
  std::array<char, 24> digits{};
  const auto end = fmt::format_to_n(digits.data(), digits.size(), "{}", start).out;
  return identity == std::string_view(digits.data(), end);
}
std::string PrinterIdentity(const CrealityState& state) {
  if (!state.print_id.Text().empty()) return "#" + std::string(state.print_id.Text());
  return fmt::sprintf("#%d", IntegerPart(state.print_start_time.Num().value));
}

// What `mm` of the printer's filament weighs.
double GramsOfLength(double mm, const PrinterInfo& printer) {
  if (!(mm > 0)) return 0;
  const double radius_cm = printer.diameter * 0.5 / 10;
  return printer.density * (mm / 10 * std::numbers::pi * radius_cm * radius_cm);
}

// Fills what the events have in common; body, dedup_key, slot and job are left for Detect to set
// where they apply.
Event NewEvent(std::string_view type, const PrinterInfo& printer) {
  Event event;
  event.type = type;
  event.printer_id = printer.id;
  event.printer_name = printer.name;
  return event;
}

// How far a run got, as the ledger keeps it: {"length": mm}.
std::string ReachedText(double mm) { return ToJson(JsonObject{{"length", mm}}).value_or(""); }
double LengthOfReached(const std::string& text) {
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsObject()) return 0;
  const double mm = Num(parsed->AsObject(), "length").value;
  return std::isfinite(mm) && mm > 0 ? mm : 0;
}

}  // namespace

CrealityDetector::CrealityDetector(std::string printer_key, std::optional<RunStart> last_run,
                                   const std::optional<RunCharge>& kept)
    : key_(std::move(printer_key)), run_(std::move(last_run)) {
  if (RunOpen() && kept && kept->identity == run_->identity) run_mm_ = kept_mm_ = LengthOfReached(kept->reached);
}

CrealityOutcome CrealityDetector::Handle(CrealityMessage& message, const PrinterInfo& printer, WallTime wall_now,
                                         SteadyTime steady_now) {
  CrealityOutcome outcome;
  // Each answer holds the printer's whole history or file list, so it
  // replaces the one before: files that are gone are forgotten.
  if (message.history) history_mm_ = std::move(*message.history);
  if (message.file_list) estimate_g_ = std::move(*message.file_list);
  // State members may also come wrapped in "params", whose values win.
  state_.MergeFrom(message.top);
  // Merged after the top level so that "params" overwrites it: a top state of 2 with a "params"
  // state of 1 leaves 1.
  state_.MergeFrom(message.params);
  // The figures and the state are stored before this, so a finish can already use a history that
  // came in the same message.
  if (message.mentions_state) Detect(printer, wall_now, steady_now, outcome);
  return outcome;
}

bool CrealityDetector::Printing() const { return StateCode(state_) == kPrinting; }

// Cuts the path after its last slash; a path without a slash is returned whole.
std::string_view CrealityDetector::File() const {
  const std::string_view path = state_.print_file_name.Text();
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

double CrealityDetector::UsedGrams(const PrinterInfo& printer) const {
  double mm = state_.used_material_length.Num().value;
  if (RunOpen() && run_->job_key == state_.print_file_name.Text()) mm = std::max(mm, run_mm_);
  // Some firmware zeroes the length as the job ends; the history keeps it.
  if (!(mm > 0) && state_.print_progress.Num().value >= 100) {
    auto it = history_mm_.find(state_.print_file_name.Text());
    mm = it == history_mm_.end() ? 0 : it->second;
  }
  return GramsOfLength(mm, printer);
}

JsonObject CrealityDetector::Job(const PrinterInfo& printer) const {
  return JobOf(File(), StatusWord(StateCode(state_)), state_.print_progress.Num().value, UsedGrams(printer),
               IntegerPart(state_.print_job_time.Num().value));
}

JsonObject CrealityDetector::UnseenEndJob(const PrinterInfo& printer, bool same_job) const {
  // While the printer still shows the run's file, its figures are the run's.
  if (same_job) {
    JsonObject job = Job(printer);
    job.insert_or_assign("status", "idle");
    return job;
  }
  return JobOf(run_->name, "idle", 0, GramsOfLength(run_mm_, printer), 0);
}

JsonObject CrealityDetector::JobOf(std::string_view name, std::string_view status, double progress, double used_grams,
                                   int64_t print_seconds) const {
  LiveJobValues values;
  values.name = name;
  values.status = status;
  values.progress = progress;
  values.used_grams = RoundDecimals(used_grams, 2);
  if (values.used_grams > 0) values.filaments = Filaments(name, values.used_grams);
  JsonObject job = BuildLiveJob(values);
  auto estimate = estimate_g_.find(values.name);
  job.insert_or_assign("estimatedGrams", estimate == estimate_g_.end() ? 0.0 : estimate->second.Total());
  job.insert_or_assign("printSeconds", print_seconds);
  return job;
}

std::vector<LiveJobFilament> CrealityDetector::Filaments(std::string_view name, double used_grams) const {
  std::vector<LiveJobFilament> out;
  auto listed = estimate_g_.find(name);
  if (IntegerPart(state_.cfs_connect.Num().value) == 1 && listed != estimate_g_.end()) {
    // The file's figures scaled to what the printer measured.
    const double scale = used_grams / listed->second.Total();
    const std::vector<double>& grams = listed->second.grams;
    for (size_t i = 0; i < grams.size(); ++i) {
      if (!(grams[i] > 0)) continue;  // listed but unused
      const int64_t index = static_cast<int64_t>(i) + 1;
      std::string slot = MatchedSlot(listed->second.match, index);
      out.push_back({index, grams[i] * scale, slot.empty() ? std::string(kSlot) : std::move(slot), {}});
    }
    if (!out.empty()) return out;
  }
  out.push_back({1, used_grams, std::string(kSlot), {}});
  return out;
}

void CrealityDetector::FollowRun(WallTime wall_now, CrealityOutcome& outcome) {
  const std::string_view path = state_.print_file_name.Text();
  const bool named = HasPrinterIdentity(state_);
  // A run the agent named by the moment it saw it stays that run as long
  // as the printer prints its file.
  const bool same = RunOpen() && run_->job_key == path &&
                    (!named || !run_->identity.starts_with('#') || IsPrinterIdentity(state_, run_->identity));
  // The printer's own name of a run that ended is that run replayed (a
  // reconnection can), not a new one.
  const bool replayed = run_.has_value() && run_->Ended() && named && IsPrinterIdentity(state_, run_->identity);
  if (same || replayed) return;
  run_ = named ? RunStart{key_, PrinterIdentity(state_), std::string(path), wall_now, {}, {}, {}, 0, 0, {}}
               : RunStart::Seen(key_, std::string(path), wall_now);
  run_->name = File();
  run_mm_ = kept_mm_ = 0;
  outcome.run_start = run_;
}

void CrealityDetector::EndRun(std::string_view outcome_word, WallTime wall_now, CrealityOutcome& outcome) {
  run_->outcome = outcome_word;
  run_->ended = wall_now;
  // An end writes its job: the history keeps its figures.
  if (outcome.live_job) {
    run_->print_seconds = IntegerPart(Num(*outcome.live_job, "printSeconds").value);
    run_->total_grams = Num(*outcome.live_job, "usedGrams").value;
    run_->filaments = RunFilamentsOf(*outcome.live_job);
  }
  outcome.run_end = run_;
}

void CrealityDetector::Detect(const PrinterInfo& printer, WallTime wall_now, SteadyTime steady_now,
                              CrealityOutcome& outcome) {
  const int64_t code = StateCode(state_);
  const std::string_view path = state_.print_file_name.Text();
  const std::string_view file = File();
  const std::string& key = key_;
  const int64_t prev_code = prev_.has_value() ? StateCode(*prev_) : -1;

  if (code == kPrinting || code == kPaused) {
    FollowRun(wall_now, outcome);
    const double mm = state_.used_material_length.Num().value;
    if (std::isfinite(mm) && mm > run_mm_) run_mm_ = mm;
  }
  // The run's events are keyed by its identity: two runs of one file never
  // share a key, and one run, told again after a restart, keeps its own.
  const std::string_view run_key = RunOpen() ? std::string_view(run_->identity) : path;

  // Also when the run was open as the agent stopped or the connection
  // dropped: the printer's state now tells how it ended.
  const bool same_job = RunOpen() && run_->job_key == path;
  // A finish lasts under a minute; a state 0 at 100 % of the same job is
  // the same finish seen late.
  const bool finished =
      same_job &&
      (code == kFinished || (code != kPrinting && code != kPaused && code != kStopped && code != kStopping &&
                             state_.print_progress.Num().value >= 100 && IsPrinterIdentity(state_, run_->identity)));
  if (finished) {
    JsonObject job = Job(printer);
    double grams = Num(job, "usedGrams").value;
    if (grams == 0) grams = Num(job, "estimatedGrams").value;
    Event event = NewEvent(kPrintFinished, printer);
    event.body = grams > 0 ? std::string(file) + " · " + GramsText(grams) : std::string(file);
    event.job = std::make_shared<const JsonObject>(job);
    event.dedup_key = fmt::sprintf("%s|finish|%s", key, run_key);
    outcome.events.push_back(std::move(event));
    outcome.live_job = std::move(job);
  }

  if (prev_.has_value()) {
    const int64_t sensor = IntegerPart(state_.material_status.Num().value);
    const int64_t prev_sensor = IntegerPart(prev_->material_status.Num().value);
    const int64_t now = UnixSeconds(wall_now);
    // A job that the run-out paused still ran out: a K1C pauses a moment
    // before its sensor says so.
    if ((code == kPrinting || code == kPaused) && sensor == 1 && prev_sensor == 0) {
      Event event = NewEvent(kFilamentOut, printer);
      event.body = file;
      event.dedup_key = fmt::sprintf("%s|runout|%s|%d", key, run_key, now / 600);
      outcome.events.push_back(std::move(event));
    }
    if (sensor == 0 && prev_sensor == 1) {
      Event event = NewEvent(kSpoolChanged, printer);
      event.body = printer.name + ": hangi makarayı taktın? Uygulamada seç.";
      event.slot = kSlot;
      event.dedup_key = fmt::sprintf("%s|swap|%d", key, now / 60);
      outcome.events.push_back(std::move(event));
    }
    const int64_t err = ErrCode(state_);
    if (err != 0 && err != ErrCode(*prev_)) {
      Event event = NewEvent(kPrintError, printer);
      event.body = fmt::sprintf("Hata kodu %d", err);
      event.dedup_key = fmt::sprintf("%s|err|%d|%s", key, err, run_key);
      // What the run took until the error.
      if (RunOpen()) event.job = std::make_shared<const JsonObject>(Job(printer));
      outcome.events.push_back(std::move(event));
    }
  }

  if (finished) {
    EndRun("finished", wall_now, outcome);
  } else if (RunOpen() && code != kPrinting && code != kPaused && code != kStopping) {
    // A stop with an error standing failed; one that went through stopping
    // was cancelled; anything else (another job, idle) ended unseen.
    std::string_view how = "unknown";
    if (same_job && ErrCode(state_) != 0) {
      how = "failed";
    } else if (same_job && code == kStopped && prev_code == kStopping) {
      how = "cancelled";
    }
    // The account's apps know a run that ended badly as failed, with what
    // it took, and one that ended unseen as idle, nothing told.
    JsonObject job = how == "unknown" ? UnseenEndJob(printer, same_job) : Job(printer);
    if (how != "unknown") job.insert_or_assign("status", "failed");
    if (how == "cancelled") {
      Event event = NewEvent(kPrintError, printer);
      event.cancelled = true;
      event.body = file;
      event.job = std::make_shared<const JsonObject>(job);
      event.dedup_key = fmt::sprintf("%s|cancel|%s", key, run_key);
      outcome.events.push_back(std::move(event));
    }
    outcome.live_job = std::move(job);
    EndRun(how, wall_now, outcome);
  }

  // A new run's live job comes at once, however recently the run before
  // wrote its own.
  if (code == kPaused && (prev_code == kPrinting || outcome.run_start)) outcome.live_job = Job(printer);
  if (code == kPrinting) {
    if (outcome.run_start || !last_live_.has_value() || prev_code == kPaused ||
        steady_now - *last_live_ > kLiveJobInterval) {
      last_live_ = steady_now;
      outcome.live_job = Job(printer);
    }
  }
  // Kept with the run as often as its live job is written, not with every
  // message: a farm's printers report every few seconds.
  if (outcome.live_job && RunOpen() && run_mm_ > kept_mm_) {
    kept_mm_ = run_mm_;
    outcome.charge = RunCharge{key_, run_->identity, {}, {}, ReachedText(run_mm_)};
  }

  prev_ = state_;
}

SummaryValues CrealityDetector::PanelValues(const PrinterInfo& printer, bool connected, WallTime last_seen) const {
  SummaryValues values;
  values.status = connected ? PanelStatusWord(state_) : "offline";
  values.progress = state_.print_progress.Num().value;
  values.file = File();
  values.grams = RoundDecimals(UsedGrams(printer), 1);
  values.used_grams = values.grams;
  if (values.grams > 0) values.filaments.push_back({"", "", values.grams});
  if (values.status == "printing" || values.status == "paused")
    values.remaining_minutes = IntegerPart(state_.print_left_time.Num().value / 60);
  values.nozzle_temp = state_.nozzle_temp.FiniteNumber();
  values.bed_temp = state_.bed_temp0.FiniteNumber();
  if (std::optional<double> total = state_.total_layer.FiniteNumber()) {
    values.total_layers = IntegerPart(*total);
    values.layer = IntegerPart(state_.layer.Num().value);
  }
  values.last_seen = last_seen;
  return values;
}

}  // namespace vigla
