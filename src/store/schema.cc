#include "store/schema.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace vigla {
namespace {

// The whole schema, one entry per version: entry n brings version n to
// n + 1. An entry is never changed once released; a change is a new entry.
// Points in time are integer nanoseconds since 1970-01-01 UTC.
constexpr std::array<std::string_view, 4> kMigrations = {
    R"sql(
-- Accepted events not yet written to the account, in the order of
-- acceptance (id). "event" is the event as JSON, its live job in the
-- document store's typed value form.
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  document_id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  dedup_key TEXT NOT NULL,
  accepted INTEGER NOT NULL,
  event TEXT NOT NULL
);

-- De-duplication keys with the time each was first accepted; forgotten
-- after seven days.
CREATE TABLE seen_keys (
  key TEXT PRIMARY KEY,
  accepted INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX seen_keys_by_accepted ON seen_keys (accepted);

-- The panel's most recent events (without their live jobs), oldest first.
CREATE TABLE recent_events (
  id INTEGER PRIMARY KEY,
  event TEXT NOT NULL
);

-- Grams of ended jobs per local day ("YYYY-MM-DD").
CREATE TABLE filament_days (
  day TEXT PRIMARY KEY,
  grams REAL NOT NULL
) WITHOUT ROWID;

-- One row per run of a job on a printer. "identity" tells two runs of one
-- printer apart; "state" is printing, paused or ended, and an ended run's
-- "outcome" finished, failed, cancelled or unknown. Kept 13 months.
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  printer_key TEXT NOT NULL,
  identity TEXT NOT NULL,
  job_key TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  started INTEGER NOT NULL,
  ended INTEGER,
  outcome TEXT,
  print_seconds INTEGER NOT NULL DEFAULT 0,
  total_grams REAL NOT NULL DEFAULT 0,
  UNIQUE (printer_key, identity)
);
CREATE INDEX runs_by_printer ON runs (printer_key, started);
CREATE INDEX runs_by_start ON runs (started);

-- The filaments of a run, in the job's order.
CREATE TABLE run_filaments (
  run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  material TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  slot TEXT NOT NULL DEFAULT '',
  grams REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (run_id, position)
) WITHOUT ROWID;
)sql",
    R"sql(
-- The printers' warning codes as told: per printer and code, the run it
-- was last told in ('' while none was open), when, and since when it has
-- not shown (NULL while it shows). The row of code '' marks a printer
-- whose warnings were weighed once: its first full list is behind it.
CREATE TABLE warnings_told (
  printer_key TEXT NOT NULL,
  code TEXT NOT NULL,
  run_identity TEXT NOT NULL DEFAULT '',
  told INTEGER NOT NULL,
  cleared INTEGER,
  PRIMARY KEY (printer_key, code)
) WITHOUT ROWID;
)sql",
    R"sql(
-- The newest live job of each printer not yet written to the account, for
-- the user signed in when it came. A newer snapshot of the printer has a
-- larger "version"; "updated" is when it came, "job" the monitor's object
-- in the document store's typed value form.
CREATE TABLE live_jobs (
  printer_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  job TEXT NOT NULL
) WITHOUT ROWID;
)sql",
    R"sql(
-- What a run is charged from while it prints, so that an agent restarted
-- during the job charges its end the same without fetching the job's files
-- again. The job's filament figures and its table of grams by layer, as its
-- monitor encodes them, are written once they are known...
CREATE TABLE run_figures (
  run_id INTEGER PRIMARY KEY REFERENCES runs (id) ON DELETE CASCADE,
  figures TEXT NOT NULL,
  layers BLOB NOT NULL
);
-- ...and how far it got (the layer, progress and length seen while it
-- printed, the slots that took over a filament) as it goes: a small row of
-- its own, so that rewriting it does not rewrite the table.
CREATE TABLE run_reached (
  run_id INTEGER PRIMARY KEY REFERENCES runs (id) ON DELETE CASCADE,
  reached TEXT NOT NULL
);
)sql",
};

Result<int> UserVersion(Database& db) {
  Result<std::string> text = db.QueryText("PRAGMA user_version");
  if (!text) return text.error();
  return std::atoi(text->c_str());
}

}  // namespace

int SchemaVersion() { return static_cast<int>(kMigrations.size()); }

Status MigrateSchema(Database& db) {
  Result<int> version = UserVersion(db);
  if (!version) return version.error();
  if (*version > SchemaVersion()) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("veritabanı daha yeni bir sürümün ({}, bu sürüm {})", *version, SchemaVersion()));
  }
  for (int from = *version; from < SchemaVersion(); ++from) {
    Result<Transaction> transaction = Transaction::Begin(db);
    if (!transaction) return transaction.error();
    if (Status applied = db.Exec(kMigrations[from]); !applied.ok()) return applied;
    // PRAGMA takes no bound parameters; the number is ours.
    if (Status set = db.Exec(fmt::format("PRAGMA user_version = {}", from + 1)); !set.ok()) return set;
    if (Status committed = transaction->Commit(); !committed.ok()) return committed;
  }
  return Status::Ok();
}

}  // namespace vigla
