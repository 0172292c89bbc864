#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "events/event.h"
#include "jobfiles/slice_info.h"
#include "monitors/bambu/bambu_state.h"
#include "monitors/bambu/job_charge.h"
#include "monitors/bambu/job_start.h"
#include "monitors/bambu/kept_charge.h"
#include "monitors/bambu/report_facts.h"
#include "monitors/bambu/warning_ledger.h"
#include "monitors/printer_info.h"

namespace vigla {

// The files of a job just taken up, whose filament figures are worth
// fetching from the printer.
struct BambuJobFiles {
  std::string job_key;
  std::string subtask;
  std::string gcode_file;
};

// What one report asks of the monitor, in the order it is to be done: keep
// the new start on disk, write the live job, fetch the job's files, keep
// how far the run got, emit the events with the warning records that
// changed, then keep the run's end.
struct BambuOutcome {
  std::optional<JobStart> new_start;
  std::optional<BambuJobFiles> fetch;
  std::optional<RunCharge> charge;
  // The snapshot to write: the job was taken up, its status changed, its
  // figures arrived or it ended.
  std::optional<JsonObject> live_job;
  std::vector<Event> events;  // with the printer's identifier and name filled in
  std::vector<WarningRecord> warnings;
  std::optional<RunStart> run_end;
};

// What a Bambu printer's reports mean to the user, without any I/O: merges
// each report into one state, notices when a new job begins and turns what
// changed into events. The monitor holds one under its lock and does what
// the outcomes ask.
class BambuDetector {
 public:
  // What the state may hold (about, as compact JSON): a real printer's is a
  // few KB. A report that could take it beyond is refused.
  static constexpr size_t kMaxStateBytes = 64 << 10;
  // How far a run got is kept with it at most this often (a refill at
  // once), rather than with every report: a farm's printers report every
  // second. An agent that stops in order keeps the latest (ReachedToKeep).
  static constexpr std::chrono::minutes kKeepReachedInterval{1};

  // `saved_start` is the start kept on disk from the agent's last run, and
  // `warnings` the printer's warning records, and `kept` what its run is
  // charged from, when it was still open: a report of that run takes its
  // figures and goes on from how far it got, without fetching its files
  // again.
  BambuDetector(std::string printer_key, std::optional<JobStart> saved_start,
                const std::vector<WarningRecord>& warnings = {}, std::optional<KeptJobCharge> kept = std::nullopt);

  // Merges one report (as ReadReport reads it) and tells what it means;
  // an error saying why when the report could take the state beyond
  // kMaxStateBytes, and then nothing changes.
  Result<BambuOutcome> Handle(const BambuState& report, const PrinterInfo& printer, WallTime now);

  // The figures fetched for the job of `job_key`, and the live job that
  // holds them, to write; none when a newer job began while they were fetched.
  std::optional<JsonObject> SliceArrived(const std::string& job_key, SliceInfo slice);
  // The current figures to keep with the open run; none without either.
  std::optional<RunCharge> FiguresToKeep() const;
  // How far the open run got, to keep with it when that changed since it
  // was last kept and kKeepReachedInterval has passed, or whenever it
  // changed when `now_or_never` (the monitor stops).
  std::optional<RunCharge> ReachedToKeep(WallTime now, bool now_or_never);

  const BambuState& State() const { return state_; }
  // The current job's figures, null while unknown.
  const SliceInfo* Slice() const { return slice_ ? &*slice_ : nullptr; }
  // What the current job took off which spool so far.
  const JobCharge& Charge() const { return charge_; }
  // The merged state's size as held against kMaxStateBytes.
  size_t StateBytes() const { return state_bytes_; }

 private:
  // The live job object of the current state and figures.
  JsonObject Job() const;
  // When the job just taken up began: now, unless it is the job that was
  // current when the agent stopped (and not a new run of its file). Gives
  // the start to keep when it changed.
  std::optional<JobStart> NoteJobStart(const ReportFacts& facts, bool again, WallTime now);
  // Whether the report's job is the one of the current start.
  bool SameJob(const ReportFacts& facts) const;
  bool RunOpen() const { return job_start_ && !job_start_->ended; }
  // Ends the current run as `how` says, with the name and grams of the live
  // job the outcome writes.
  void EndRun(std::string how, WallTime now, BambuOutcome& outcome);

  const std::string key_;  // of the printer
  BambuState state_;
  ReportFacts facts_;  // of the state after the report being handled; its buffers serve the next
  size_t state_bytes_ = 0;
  std::optional<SliceInfo> slice_;
  JobCharge charge_;
  std::optional<KeptJobCharge> kept_;  // of the run open at the start, until its job is taken up
  // How far the open run got as last kept with it.
  std::optional<JobCharge::Reached> kept_reached_;
  std::optional<WallTime> last_kept_;
  std::string job_key_;
  std::optional<JobStart> job_start_;  // of the current job, or the one before a restart
  std::string prev_g_state_;
  std::string_view live_status_;  // of the live job written last
  std::optional<std::map<std::string, bool>> prev_slots_;
  WarningLedger warnings_;
};

}  // namespace vigla
