#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "events/event.h"
#include "monitors/bambu/report_facts.h"

namespace vigla {

// The events that a Bambu printer's reports produce, with the bodies the
// user reads and the de-duplication keys that decide how often the hub lets
// the same thing through: a finish, failure or run-out once per job, a pause
// once per 300-second window, a spool insertion once per slot and minute. Each key begins with the printer's key.
// printer_id and printer_name are left for the monitor to fill in.

// Body "<subtask> · <grams> g" when grams were used (GramsText), else the
// subtask alone.
Event FinishedEvent(const std::string& printer_key, const ReportFacts& facts, double used_grams, JsonObject job);
// With the job map of what the job took until it stopped.
Event FailedEvent(const std::string& printer_key, const ReportFacts& facts, std::optional<JsonObject> job = {});
Event PausedEvent(const std::string& printer_key, const ReportFacts& facts, WallTime now);
Event RunOutEvent(const std::string& printer_key, const ReportFacts& facts);
// `run` names the open run in the keys as ReportFacts::task_id does ("" when
// none is open). Each telling has a key of its own, with its moment: how
// often a code is told is the warning ledger's to decide.
Event HmsEvent(const std::string& printer_key, const std::string& run, const std::string& code, WallTime told);
// Asks the user which spool went into a slot whose tray reports no tag.
Event SpoolChangedEvent(const std::string& printer_key, const std::string& printer_name, const std::string& slot,
                        const std::string& label, WallTime now);

}  // namespace vigla
