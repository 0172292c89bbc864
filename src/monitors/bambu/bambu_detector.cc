#include "monitors/bambu/bambu_detector.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/num.h"
#include "monitors/bambu/ams.h"
#include "monitors/bambu/bambu_events.h"
#include "monitors/bambu/bambu_job.h"
#include "monitors/live_job.h"

namespace vigla {
namespace {

// The states in which a job's files are worth fetching; "FINISH" too, so
// that a restart of the agent after a print still learns its figures.
bool TakesUpJob(const std::string& g) { return g == "RUNNING" || g == "PAUSE" || g == "PREPARE" || g == "FINISH"; }

// States in which a job runs, and those after one.
bool RunsJob(const std::string& g) { return g == "RUNNING" || g == "PAUSE" || g == "PREPARE"; }
bool JobEnded(const std::string& g) { return g == "FINISH" || g == "FAILED" || g == "IDLE"; }

// P1 printers blank "gcode_file" in the report that ends a job and keep it
// blank from then on: that is still the job that ran, whose figures the
// finish must carry, not a new one.
bool BlankedAtEnd(const ReportFacts& facts, const std::string& current_job_key) {
  return (facts.gstate == "FINISH" || facts.gstate == "FAILED") && facts.gcode_file.empty() &&
         !current_job_key.empty() && current_job_key.starts_with(facts.job_key);
}

// The run-out stage of the printer's "stg_cur".
constexpr int64_t kStageFilamentRunOut = 6;
// "print_error" of a run-out: 0300_8004 on P1 printers, 0300_8015 (the
// external spool) on A1 printers, which pause without stage 6.
constexpr int64_t kRunOutErrors[] = {50364420, 50364437};

bool RanOut(const BambuState& state) {
  if (IntegerPart(state.stg_cur.Num().value) == kStageFilamentRunOut) return true;
  const int64_t error = IntegerPart(state.print_error.Num().value);
  return std::find(std::begin(kRunOutErrors), std::end(kRunOutErrors), error) != std::end(kRunOutErrors);
}

}  // namespace

BambuDetector::BambuDetector(std::string printer_key, std::optional<JobStart> saved_start,
                             const std::vector<WarningRecord>& warnings, std::optional<KeptJobCharge> kept)
    : key_(std::move(printer_key)),
      kept_(std::move(kept)),
      job_start_(std::move(saved_start)),
      warnings_(key_, warnings) {}

Result<BambuOutcome> BambuDetector::Handle(const BambuState& report, const PrinterInfo& printer, WallTime now) {
  // The merge can only add the report to the state or replace parts of
  // it, so the two together bound what the state becomes.
  const size_t report_bytes = vigla::StateBytes(report);
  if (state_bytes_ + report_bytes > kMaxStateBytes) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("durum {} + {} bayt", state_bytes_, report_bytes));
  }
  BambuOutcome outcome;
  std::vector<Event>& queued = outcome.events;
  MergeReport(state_, report);
  state_bytes_ = vigla::StateBytes(state_);
  ReadReportFacts(state_, facts_);
  ReportFacts& facts = facts_;
  const std::string& g = facts.gstate;

  // The run the agent followed when it stopped goes on from what was kept
  // with it, as if the agent had never stopped: the printer's report at its
  // end may say layer 0, and its files need not be fetched again.
  if (kept_ && !facts.job_key.empty()) {
    if (RunOpen() && SameJob(facts)) {
      job_key_ = job_start_->job_key;
      slice_ = std::move(kept_->slice);
      charge_ = JobCharge(kept_->reached);
      kept_reached_ = kept_->reached;
      if (!slice_ && TakesUpJob(g)) outcome.fetch = BambuJobFiles{job_key_, facts.subtask, facts.gcode_file};
    }
    kept_.reset();
  }
  // A job that runs after one ended is a new run, whatever its key.
  const bool again = RunsJob(g) && JobEnded(prev_g_state_);
  if (!facts.job_key.empty() && TakesUpJob(g) &&
      (again || (facts.job_key != job_key_ && !BlankedAtEnd(facts, job_key_)))) {
    job_key_ = facts.job_key;
    slice_.reset();
    charge_ = JobCharge();
    kept_reached_.reset();
    last_kept_.reset();
    outcome.new_start = NoteJobStart(facts, again, now);
    outcome.fetch = BambuJobFiles{facts.job_key, facts.subtask, facts.gcode_file};
  }
  // A job without an id of its own is told apart from other runs of the
  // same file by the moment it began.
  if (facts.local && job_start_) {
    facts.task_id.push_back('|');
    fmt::format_to(std::back_inserter(facts.task_id), "{}",
                   std::chrono::floor<std::chrono::seconds>(job_start_->start).time_since_epoch().count());
  }

  charge_.Note(state_, Slice());
  outcome.charge = ReachedToKeep(now, false);

  // The first report after a start tells how the run the ledger holds open
  // ended while the agent was away; a run it holds as ended tells nothing
  // more.
  const bool open = job_start_ && !job_start_->ended;
  // A change that came before the full report the connection asked for may
  // name no job at all: whether the open run ended, and with what it took,
  // waits for the report that names it.
  const bool unnamed_after_start = prev_g_state_.empty() && open && facts.job_key.empty();
  const bool ours = open && SameJob(facts);
  const bool reconciling = prev_g_state_.empty() && ours;
  if (!unnamed_after_start && !g.empty() && !(job_start_ && job_start_->ended) &&
      ((!prev_g_state_.empty() && prev_g_state_ != g) || reconciling)) {
    if (g == "FINISH" && (reconciling || prev_g_state_ == "RUNNING" || prev_g_state_ == "PAUSE")) {
      JsonObject job = Job();
      const double used_grams = Num(job, "usedGrams").value;
      queued.push_back(FinishedEvent(key_, facts, used_grams, job));
      outcome.live_job = std::move(job);
      if (ours) EndRun("finished", now, outcome);
    } else if (g == "FAILED") {
      // The job map of what it took until it stopped, its grams once there
      // are figures; the account's live job leaves "printing" with it.
      JsonObject job = Job();
      queued.push_back(FailedEvent(key_, facts, job));
      queued.back().cancelled = CancelledByUser(state_);
      outcome.live_job = std::move(job);
      if (ours) EndRun(queued.back().cancelled ? "cancelled" : "failed", now, outcome);
    } else if (g == "PAUSE" && prev_g_state_ == "RUNNING") {
      queued.push_back(PausedEvent(key_, facts, now));
    }
  }
  // Idle, or another job's end, says nothing of how the open run ended.
  if (job_start_ && !job_start_->ended && !outcome.run_end &&
      (g == "IDLE" || ((g == "FINISH" || g == "FAILED") && !SameJob(facts)))) {
    EndRun("unknown", now, outcome);
  }
  // The account's live job follows the run's state, never its progress
  // alone (each write is billed): written when a running job is taken up,
  // at each change of its status (an end wrote it above), and idle when the
  // run ended unseen.
  const bool running = job_start_ && !job_start_->ended;
  if (!outcome.live_job && !unnamed_after_start &&
      ((running && (outcome.fetch || LiveJobStatus(g) != live_status_)) || (outcome.run_end && g == "IDLE"))) {
    outcome.live_job = Job();
  }
  if (outcome.live_job) live_status_ = LiveJobStatus(g);
  if (!g.empty() && !unnamed_after_start) prev_g_state_ = g;

  if (RanOut(state_) && (g == "RUNNING" || g == "PAUSE")) {
    queued.push_back(RunOutEvent(key_, facts));
  }

  // Warnings and slots that the report left as they were were weighed at
  // the report that brought them, and give nothing new. A report's "hms" is
  // the whole list.
  if (report.hms.Present()) {
    const std::string run = running ? RunOfJobStart(key_, *job_start_).identity : std::string();
    for (const std::string& code : warnings_.Weigh(state_.hms, run, now, outcome.warnings)) {
      queued.push_back(HmsEvent(key_, running ? facts.task_id : std::string(), code, now));
    }
  }

  if (report.ams.kind != BambuAms::Kind::kAbsent && state_.ams.Object()) {
    std::map<std::string, bool> slots = ExistSlots(state_.ams);
    if (!slots.empty() && prev_slots_) {
      const std::set<std::string> tagged = TaggedSlots(state_.ams);
      for (const auto& [slot, present] : slots) {
        auto before = prev_slots_->find(slot);
        if (present && before != prev_slots_->end() && !before->second && !tagged.contains(slot)) {
          queued.push_back(SpoolChangedEvent(key_, printer.name, slot, SlotLabel(slot, state_.ams), now));
        }
      }
    }
    if (!slots.empty()) prev_slots_ = std::move(slots);
  }

  for (Event& event : queued) {
    event.printer_id = printer.id;
    event.printer_name = printer.name;
  }
  return outcome;
}

bool BambuDetector::SameJob(const ReportFacts& facts) const {
  return job_start_ && (job_start_->job_key == facts.job_key || BlankedAtEnd(facts, job_start_->job_key));
}

std::optional<JobStart> BambuDetector::NoteJobStart(const ReportFacts& facts, bool again, WallTime now) {
  // The job that was current when the agent stopped keeps its moment, unless
  // its run ended and the printer prints the file again.
  const bool printing = RunsJob(facts.gstate);
  if (!again && SameJob(facts) && (!job_start_->ended || !printing)) return std::nullopt;
  // A job first seen after its end ran unseen: no run of ours to follow.
  if (!printing) return std::nullopt;
  job_start_ = JobStart{facts.job_key, now};
  return job_start_;
}

void BambuDetector::EndRun(std::string how, WallTime now, BambuOutcome& outcome) {
  // An end that is told writes its job: the history keeps its figures. One
  // that ended unseen, its job still the printer's, keeps what it had taken
  // by the last report that showed it printing.
  std::optional<JsonObject> unseen;
  if (!outcome.live_job && slice_ && job_key_ == job_start_->job_key && SameJob(facts_)) unseen = Job();
  const JsonObject* job = outcome.live_job ? &*outcome.live_job : unseen ? &*unseen : nullptr;
  job_start_->ended = true;
  outcome.run_end = EndOfJobStart(key_, *job_start_, std::move(how), now);
  if (job != nullptr) {
    outcome.run_end->name = state_.subtask_name.Text();
    outcome.run_end->total_grams = Num(*job, "usedGrams").value;
    outcome.run_end->filaments = RunFilamentsOf(*job);
  }
}

std::optional<JsonObject> BambuDetector::SliceArrived(const std::string& job_key, SliceInfo slice) {
  // A newer job began while the files came in: these figures are stale.
  if (job_key_ != job_key) return std::nullopt;
  slice_ = std::move(slice);
  live_status_ = LiveJobStatus(facts_.gstate);
  return Job();
}

std::optional<RunCharge> BambuDetector::ReachedToKeep(WallTime now, bool now_or_never) {
  if (!RunOpen() || charge_.GetReached() == kept_reached_) return std::nullopt;
  // A refill changes which spool pays from then on: kept at once.
  const bool refilled = kept_reached_ && charge_.GetReached().refills != kept_reached_->refills;
  if (!now_or_never && !refilled && last_kept_ && now - *last_kept_ < kKeepReachedInterval) return std::nullopt;
  kept_reached_ = charge_.GetReached();
  last_kept_ = now;
  return ChargeOfReached(key_, RunOfJobStart(key_, *job_start_).identity, *kept_reached_);
}

std::optional<RunCharge> BambuDetector::FiguresToKeep() const {
  if (!RunOpen() || !slice_ || job_start_->job_key != job_key_) return std::nullopt;
  return ChargeOfFigures(key_, RunOfJobStart(key_, *job_start_).identity, *slice_);
}

JsonObject BambuDetector::Job() const { return BambuLiveJob(state_, Slice(), charge_); }

}  // namespace vigla
