#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"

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

ReportFacts ReadReportFacts(const JsonObject& state);

// Drops what nothing reads from the merged state, at every depth: a full
// report is mostly members the agent never looks at (fans, temperatures,
// lights, camera, network, firmware, the trays' colours and temperatures),
// and whatever a printer adds, at the top or deep in the AMS list, would
// otherwise stay in the state for good. Of the AMS object only the units'
// and trays' ids, the trays' tags and the presence bits remain; of warnings
// their attr and code; lists are cut at lengths no real printer reaches.
// Something nested where a text or number is read becomes null.
void DropUnreadMembers(JsonObject& print);

// About the size of the object as compact JSON, in bytes.
size_t ObjectBytes(const JsonObject& object);

// "gcode_state" in upper case ("running" behaves as "RUNNING").
std::string GcodeState(const JsonObject& state);

}  // namespace vigla
