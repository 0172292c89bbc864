#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/json.h"
#include "creality_sim/printer_sim.h"

namespace vigla::sim {

// The state changes of a job as a K1 sends them. `path` is the full
// "printFileName" the printer reports.
JsonObject JobStarted(const std::string& path, int64_t seconds_left);
JsonObject JobProgress(double percent, int64_t seconds_run, int64_t seconds_left, double used_mm);
JsonObject JobFinished(int64_t seconds_run, double used_mm);
JsonObject FilamentRunOut();  // sensor reports the filament missing
JsonObject FilamentLoaded();  // and present again
JsonObject PrinterError(int64_t code);
// A history entry ("reqHistory") and a file list entry ("reqGcodeFile").
JsonObject HistoryEntry(const std::string& path, double used_mm, int64_t seconds);
JsonObject FileEntry(const std::string& path, double estimated_grams, int64_t seconds);

// One job to play on a simulated printer in real time.
struct JobPlan {
  std::string path = "/usr/data/printer_data/gcodes/job.gcode";
  std::chrono::seconds duration{60};
  double used_mm = 1000;                 // at the end; grows evenly while printing
  double estimated_grams = 0;            // put into the file list when above 0
  double run_out_at = -1;                // fraction of the job at which the filament runs out; < 0: never
  std::chrono::seconds reload_after{5};  // from run-out until the new spool is in
  double fail_at = -1;                   // fraction at which the printer reports `error_code` and stops
  int64_t error_code = 0;
  Wire wire;  // how the progress messages go on the wire
};

// Plays the plan: start, one progress message per tick, the run-out and the
// spool change or the error if planned, and the end, which also adds the
// job to the printer's history. Runs on the printer's executor.
asio::awaitable<void> PlayJob(std::shared_ptr<CrealityPrinterSim> printer, JobPlan plan,
                              std::chrono::milliseconds tick = std::chrono::seconds(1));

}  // namespace vigla::sim
