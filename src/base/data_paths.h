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
  std::string seen;      // "seen_events.json": the de-duplication keys
  // "pending_events.json": the accepted events not yet published (the one
  // being published first, then the queue), so that a stop or a crash does
  // not lose them.
  std::string pending;
  // "recent_events.json": the panel's list of recent events, kept over a
  // restart.
  std::string recent;
  // "filament_days.json": the grams of ended jobs per day, so that the
  // panel's chart survives a restart.
  std::string filament_days;
  // The folder "bambu_jobs": when each Bambu printer's current job began.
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
