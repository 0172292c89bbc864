#pragma once

#include <string>

#include "base/status.h"

namespace vigla {

// Where the agent keeps its files. Resolved once, at start
// (ResolveDataPaths, in src/app/agent.cc), and passed to whatever reads or
// writes them; a test builds one over a folder of its own.
struct DataPaths {
  explicit DataPaths(const std::string& dir);

  std::string dir;
  std::string settings;  // "settings.json"
  std::string log;       // "vigla.log"
  std::string vault;     // "vault.json": the account's secrets, sealed
  // "vigla.db": the agent's own state (the outbox, the seen keys, the
  // recent events, the filament per day and the runs of jobs).
  std::string database;
  // Files of the agents before the database, imported into it once and
  // then removed: the de-duplication keys ("seen_events.json"), the
  // accepted events not yet published ("pending_events.json"), the panel's
  // recent events ("recent_events.json"), the grams per day
  // ("filament_days.json") and, in the folder "bambu_jobs", when each Bambu
  // printer's current job began.
  std::string seen;
  std::string pending;
  std::string recent;
  std::string filament_days;
  std::string job_starts;
};

// Makes the data directory ready for the vault and the panel's password
// hash: a missing one is created 0700 (a failure to create it shows up in
// the file operations that follow); an existing one that this process's
// user owns and no one else may write to is closed to other users (0700),
// as an older build may have left it 0755. A folder of another user's, or
// one that others may write to (/tmp, 1777), is refused and left as it is:
// the error says why.
Status PrepareDataDir(const std::string& dir);

// The process's data directory (ProcessDataDir), made ready by
// PrepareDataDir.
Result<DataPaths> ResolveDataPaths();

}  // namespace vigla
