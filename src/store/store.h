#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "store/database.h"

namespace vigla {

// An accepted event waiting for the account, as the outbox keeps it.
struct OutboxRow {
  std::string document_id;
  std::string user_id;  // the account user signed in when it was accepted; empty: none
  std::string dedup_key;
  WallTime accepted{};
  std::string event;  // the event as JSON (the events floor's form)
};

// What a run took of one filament from one slot; a filament that two
// spools fed (a refill) is two of them.
struct RunFilament {
  std::string material;
  std::string color;
  std::string slot;
  double grams = 0;

  bool operator==(const RunFilament&) const = default;
};

// A printer's newest live job waiting for the account, as the database
// keeps it.
struct LiveJobRow {
  std::string printer_id;
  std::string user_id;  // the account user signed in when it came
  int64_t version = 0;  // larger for a newer snapshot of the printer
  WallTime updated{};
  std::string job;  // the live job object as JSON (the events floor's form)
};

// A run of a job on a printer as the ledger holds it: its beginning and,
// once it ended, how.
struct RunStart {
  std::string printer_key;
  std::string identity;  // tells two runs of one printer apart
  std::string job_key;
  WallTime started{};
  // "finished", "failed", "cancelled" or "unknown"; empty while it runs.
  std::string outcome;
  WallTime ended{};
  // What the history shows of it: the job's name (kept from its start on),
  // and once it ended what it took.
  std::string name;
  int64_t print_seconds = 0;
  double total_grams = 0;
  std::vector<RunFilament> filaments;  // in the job's order; written with the end

  bool Ended() const { return !outcome.empty(); }

  // A run known only by its job's key and the moment the agent saw it begin
  // (what tells two runs of one file apart when the printer gives no id).
  static RunStart Seen(std::string printer_key, std::string job_key, WallTime started);

  bool operator==(const RunStart&) const = default;
};

// What a run is charged from while it prints, as its monitor encodes it,
// kept so that an agent restarted during the job charges its end the same
// without fetching the job's files again. An empty member is one not known
// (in a read) or not changed (in a write).
struct RunCharge {
  std::string printer_key;
  std::string identity;  // of the run
  std::string figures;   // the job's filament figures
  std::string layers;    // the table of grams by layer, as bytes
  std::string reached;   // how far the run got

  bool operator==(const RunCharge&) const = default;
};

// A printer's warning code as the ledger keeps it once told: the run it was
// last told in, when, and since when it has not shown.
struct WarningRecord {
  std::string printer_key;
  // Empty: no code, the mark that the printer's warnings were weighed once
  // (its first full list, taken as told, is behind it).
  std::string code;
  std::string run_identity;  // empty when no run was open
  WallTime told{};
  std::optional<WallTime> cleared;  // none while it shows

  bool operator==(const WarningRecord&) const = default;
};

// The writes of one transaction; made by Store::Write only.
class StoreWriter;

// The agent's own durable state in one SQLite database ("vigla.db"): the
// outbox, the seen keys, the recent events, the filament per day and the
// runs of jobs. One writer connection, used by one thread at a time through
// Write, and one reader connection beside it: in WAL mode a read sees the
// last commit and never waits for a write under way.
class Store {
 public:
  // Kept 13 months, pruned once a day.
  static constexpr std::chrono::days kRunLifetime{396};

  // Opens the database at `path` (made 0600 when missing) and brings its
  // schema up to date. The file is held with an exclusive flock for the
  // store's life: kUnavailable when another process holds it (another agent
  // on the same data directory). A file that is not a database, or fails its
  // check, is moved aside as `path` + ".broken-" + the time (`now`, UTC),
  // with a log line, and a new one is made. Any other failure (a folder
  // that cannot be written, a full disk, a newer schema) is kIo or
  // kInvalidArgument.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, WallTime now);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // Runs `body` in one transaction and commits it; anything that fails,
  // the commit included, rolls all of it back.
  Status Write(const std::function<Status(StoreWriter&)>& body) EXCLUDES(write_mu_);

  // Reads, on the reader connection.
  Result<bool> HasSeenKey(std::string_view key) EXCLUDES(read_mu_);
  Result<std::vector<OutboxRow>> Outbox() EXCLUDES(read_mu_);  // oldest first
  // The newest `count` recent events, newest first.
  Result<std::vector<std::string>> RecentEvents(size_t count) EXCLUDES(read_mu_);
  Result<std::vector<std::pair<std::string, double>>> FilamentDays() EXCLUDES(read_mu_);  // oldest first
  // The printer's newest run, if it has one.
  Result<std::optional<RunStart>> LastRun(std::string_view printer_key) EXCLUDES(read_mu_);
  // What the run is charged from; none for a run the ledger does not hold.
  Result<std::optional<RunCharge>> ChargeOf(std::string_view printer_key, std::string_view identity) EXCLUDES(read_mu_);
  // The printer's warning records, by code.
  Result<std::vector<WarningRecord>> Warnings(std::string_view printer_key) EXCLUDES(read_mu_);
  Result<std::vector<LiveJobRow>> LiveJobs() EXCLUDES(read_mu_);  // by printer

 private:
  struct Statements;

  Store(std::string path, int lock_fd, Database writer, Database reader, std::unique_ptr<Statements> statements);

  const std::string path_;
  const int lock_fd_;  // holds the flock; closed after the connections
  Mutex write_mu_ ACQUIRED_BEFORE(read_mu_);
  Database writer_ GUARDED_BY(write_mu_);
  Mutex read_mu_;
  Database reader_ GUARDED_BY(read_mu_);
  // Prepared once for each connection; destroyed before them.
  std::unique_ptr<Statements> statements_;
  friend class StoreWriter;
};

class StoreWriter {
 public:
  // False, and nothing changes, when the key is there already.
  Result<bool> AddSeenKey(std::string_view key, WallTime accepted);
  Status PruneSeenKeys(WallTime cutoff);

  // An event whose document id is there already is left as it is.
  Status AddOutbox(const OutboxRow& row);
  Status RemoveOutbox(std::string_view document_id);

  // Adds an event at the newest end; TrimRecent then keeps the newest `keep`.
  Status AddRecent(std::string_view event);
  Status TrimRecent(size_t keep);

  // Makes the days those of `days`: rows of other days go, those whose
  // grams changed are written.
  Status ReplaceFilamentDays(const std::vector<std::pair<std::string, double>>& days);

  // A new run of its printer, which ends the printer's runs still open with
  // the outcome "unknown" (nothing else has told how they ended). A run
  // already known under its identity changes nothing.
  Status StartRun(const RunStart& start);
  // Ends the run with its outcome and figures (its name too, where the
  // start had none) and its filaments. A run already ended keeps its
  // outcome, unless that was "unknown": a start that came first in the
  // same transaction closed it so.
  Status EndRun(const RunStart& run);
  // Keeps the figures and table, where given, and how far the run got,
  // where given, with a run the ledger holds open; nothing for any other.
  // A run's end, or the start that closes it, forgets them: only open runs
  // keep a charge.
  Status KeepCharge(const RunCharge& charge);
  // Forgets runs that started before `cutoff`, with their filaments.
  Status PruneRuns(WallTime cutoff);

  // Keeps the record as it stands now, in place of the code's earlier one.
  Status KeepWarning(const WarningRecord& record);
  // Forgets the codes that have not shown since before `cutoff`.
  Status PruneWarnings(WallTime cutoff);
  // Keeps the row as its printer's live job, in place of the one before.
  Status PutLiveJob(const LiveJobRow& row);
  // Forgets the printer's live job if it is still of that version.
  Status RemoveLiveJob(std::string_view printer_id, int64_t version);

 private:
  friend class Store;
  explicit StoreWriter(Store& store) : store_(store) {}

  Store& store_;
};

// Nanoseconds since 1970-01-01 UTC, as the database keeps points in time.
int64_t StoredTime(WallTime t);
WallTime FromStoredTime(int64_t nanoseconds);

}  // namespace vigla
