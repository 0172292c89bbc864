#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "events/event.h"
#include "monitors/creality/creality_message.h"
#include "monitors/live_job.h"
#include "monitors/printer_info.h"
#include "monitors/summary.h"
#include "store/store.h"

namespace vigla {

// What one message asks of the monitor, in this order: the run that began,
// how far it got, the events to emit, the run that ended, then the live job
// to write.
struct CrealityOutcome {
  std::optional<RunStart> run_start;
  std::optional<RunCharge> charge;  // how far the open run got, to keep with it
  std::vector<Event> events;        // with the printer's identifier and name filled in
  std::optional<RunStart> run_end;
  std::optional<JsonObject> live_job;
};

// What a Creality printer's messages mean, without any I/O: merges them
// into one state, keeps the history's and the file list's figures, and
// turns state changes into events and live job snapshots. The monitor holds
// one under its lock and does what the outcomes ask.
class CrealityDetector {
 public:
  static constexpr std::chrono::seconds kLiveJobInterval{60};

  // `last_run` is the printer's newest run as the ledger holds it, and
  // `kept` what an open one was charged from: the most filament it was
  // seen to have used while it printed.
  explicit CrealityDetector(std::string printer_key, std::optional<RunStart> last_run = std::nullopt,
                            const std::optional<RunCharge>& kept = std::nullopt);

  // Takes a message other than a heart-beat (its history and file list are
  // moved out of it); a message that mentions the state is weighed against
  // the state the previous one left. `printer` gives the names, density and
  // diameter as they are now.
  CrealityOutcome Handle(CrealityMessage& message, const PrinterInfo& printer, WallTime wall_now,
                         SteadyTime steady_now);

  // The printer is printing, as far as the state tells.
  bool Printing() const;
  // The current or last job's file name, without its folder.
  std::string_view File() const;
  // The panel's values: "offline" without a connection.
  SummaryValues PanelValues(const PrinterInfo& printer, bool connected, WallTime last_seen) const;
  // How many files the history and the file list are kept for.
  size_t HistoryFiles() const { return history_mm_.size(); }
  size_t ListedFiles() const { return estimate_g_.size(); }

 private:
  void Detect(const PrinterInfo& printer, WallTime wall_now, SteadyTime steady_now, CrealityOutcome& outcome);
  // Begins a new run unless the one open is the printer's current job.
  void FollowRun(WallTime wall_now, CrealityOutcome& outcome);
  // Ends the open run as `outcome_word` says, with the figures of the live
  // job the outcome writes.
  void EndRun(std::string_view outcome_word, WallTime wall_now, CrealityOutcome& outcome);
  bool RunOpen() const { return run_.has_value() && !run_->Ended(); }
  double UsedGrams(const PrinterInfo& printer) const;
  JsonObject Job(const PrinterInfo& printer) const;
  // The "idle" live job of the open run, which ended unseen: the run as the
  // ledger holds it, with what it was seen to take while it printed, never
  // the figures of another job that the printer shows now.
  JsonObject UnseenEndJob(const PrinterInfo& printer, bool same_job) const;
  // The live job object of file `name` with these figures.
  JsonObject JobOf(std::string_view name, std::string_view status, double progress, double used_grams,
                   int64_t print_seconds) const;
  // The filaments of file `name` with their grams so far: with a CFS, each
  // filament of the file list's entry in the slot it was matched to, its
  // share of the grams used; otherwise the one holder.
  std::vector<LiveJobFilament> Filaments(std::string_view name, double used_grams) const;

  const std::string key_;                // of the printer
  CrealityState state_;                  // the last value of each state member
  std::optional<CrealityState> prev_;    // state_ as the previous detection left it
  FileFigures history_mm_;               // file path -> mm used
  FileList estimate_g_;                  // base name -> slicer grams of each filament
  std::optional<SteadyTime> last_live_;  // when the last live job of a running print was written
  std::optional<RunStart> run_;          // the newest run, as the ledger holds it
  // The most filament (mm) the open run was seen to have used while it
  // printed, and as last kept with it: some firmware resets the length as
  // a job stops, and the printer shows the next job's once it has ended.
  double run_mm_ = 0;
  double kept_mm_ = 0;
};

}  // namespace vigla
