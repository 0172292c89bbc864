#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tools/bambu_sim/simulated_printer.h"

namespace vigla::sim {

// A print job as the printer names it.
struct SimJob {
  std::string subtask_name = "Benchy";
  std::string gcode_file = "Benchy.gcode.3mf";  // LAN prints: the uploaded file's name
  std::string task_id = "0";                    // LAN prints have none
  int minutes = 30;                             // printing time
  int layers = 0;                               // reported only when above 0
};

// State changes a printer reports along a job, for SimulatedPrinter::Report
// or as script steps.
JsonObject Prepare(const SimJob& job);
JsonObject Printing(const SimJob& job, int percent);
JsonObject PausedByUser();
// The printer stops at a filament run-out: stage 6 with the run-out error.
JsonObject RanOut();
JsonObject Finished();
JsonObject Failed(int64_t print_error);
// The printer's warning list, each entry as "attr" and "code".
JsonObject Warnings(const std::vector<std::pair<uint32_t, uint32_t>>& entries);
// The "ams" change after a spool went into a tray: the tray's presence bit
// set and, for a spool with a tag, its identifier. `ams` is the state's
// current "ams" object.
JsonObject SpoolInserted(const JsonObject& ams, int unit, int tray, const std::string& tray_uuid);
// The "ams" change after the spool was taken out of a tray: its presence bit
// cleared.
JsonObject SpoolRemoved(const JsonObject& ams, int unit, int tray);

// Prepare, printing in steps of ten percent, finish: `step` apart.
std::vector<ScriptStep> WholeJob(const SimJob& job, std::chrono::seconds step);

}  // namespace vigla::sim
