#pragma once

#include <string>

#include "monitors/bambu/bambu_state.h"

namespace vigla {

// What detection reads from a printer's merged state at each report. Members
// that are missing or not text count as empty text.
struct ReportFacts {
  std::string gstate;   // "gcode_state" in upper case
  std::string subtask;  // "subtask_name"
  // "task_id", or the subtask name when that is empty or "0" (local prints,
  // whose runs the monitor tells apart further): the part of the
  // de-duplication keys that tells jobs apart.
  std::string task_id;
  bool local = false;  // "task_id" is empty or "0": the job has no id of its own
  // "task_id|subtask_name|gcode_file" as stored, empty when the state names
  // neither a subtask nor a G-code file: tells when a new job begins.
  std::string job_key;
  std::string gcode_file;
};

// Fills `facts` from the state, reusing its texts' buffers.
void ReadReportFacts(const BambuState& state, ReportFacts& facts);

// "gcode_state" in upper case ("running" behaves as "RUNNING").
std::string GcodeState(const BambuState& state);

}  // namespace vigla
