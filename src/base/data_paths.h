#pragma once

#include <string>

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

// The process's data directory (ProcessDataDir), created when missing and
// closed to other users (0700) when an older build or a hand left it open:
// it holds the vault and the panel's password hash. A failure shows up in
// the file operations that follow.
DataPaths ResolveDataPaths();

}  // namespace vigla
