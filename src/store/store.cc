#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/wall_time.h"
#include "store/schema.h"

namespace vigla {
namespace {

// Why these settings, for a board that may lose power at any moment (an SD
// card, no battery):
// - WAL: a commit appends to the -wal file instead of rewriting pages in
//   place, readers (the panel, `sqlite3 -readonly`) never wait for the
//   writer, and a power cut leaves the last whole commit.
// - synchronous=FULL: each commit is flushed (fdatasync of the -wal file)
//   before COMMIT returns. With NORMAL the -wal file is flushed only at a
//   checkpoint, and a power cut may roll back the last commits: an event
//   the agent accepted, and reported as kept, would be gone with its seen
//   key. The cost is one flush per commit, which the hub's one writer
//   spreads over every event that arrives while the previous commit runs.
//   (A killed process cannot tell the two apart: the page cache survives.)
// - Checkpoints stay automatic (every 1000 pages, about 4 MiB of -wal),
//   run by the writer inside its commit, off the event loop; with FULL the
//   checkpoint flushes the database file before the -wal file is reused,
//   and journal_size_limit cuts the -wal file back afterwards, so the card
//   does not keep a large file.
// - A small page cache per connection: the seen keys of a farm's week are
//   tens of megabytes on disk, and an indexed lookup reads a few pages.
constexpr std::string_view kWriterSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 4194304;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA cache_size = -1024;";
constexpr std::string_view kReaderSettings = "PRAGMA cache_size = -256; PRAGMA query_only = ON;";

std::string BrokenSuffix(WallTime now) {
  const std::time_t t = static_cast<std::time_t>(UnixSeconds(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format(".broken-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Connections {
  Database writer;
  Database reader;
};

// Opens both connections and checks and migrates the file; kProtocol when
// it is not a database or is damaged.
Result<Connections> OpenChecked(const std::string& path) {
  Result<Database> writer = Database::Open(path, {});
  if (!writer) return writer.error();
  // Checked before anything is changed, so that a damaged file is kept
  // aside as it was found. The quick form reads every page and checks every
  // record, but not that the indexes match their tables, so that a farm's
  // database is checked in moments on an SD card.
  Result<std::string> check = writer->QueryText("PRAGMA quick_check");
  if (!check) return check.error();
  if (*check != "ok") return Error(ErrorCode::kProtocol, "veritabanı denetimi: " + *check);
  if (Status set = writer->Exec(kWriterSettings); !set.ok()) return set;
  Result<std::string> mode = writer->QueryText("PRAGMA journal_mode");
  if (!mode) return mode.error();
  if (*mode != "wal") return Error(ErrorCode::kIo, "veritabanı WAL kipine geçemedi: " + *mode);
  if (Status migrated = MigrateSchema(*writer); !migrated.ok()) return migrated;
  Result<Database> reader = Database::Open(path, {.read_only = true});
  if (!reader) return reader.error();
  if (Status set = reader->Exec(kReaderSettings); !set.ok()) return set;
  return Connections{std::move(*writer), std::move(*reader)};
}

// An open descriptor of the file with an exclusive flock on it, which
// SQLite's own locks (fcntl) do not touch.
Result<int> LockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(ErrorCode::kIo, fmt::format("{} açılamadı: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return Error(ErrorCode::kUnavailable, fmt::format("{} başka bir Vigla tarafından kullanılıyor", path));
    }
    return Error(ErrorCode::kIo, fmt::format("{} kilitlenemedi: {}", path, std::strerror(error)));
  }
  return fd;
}

}  // namespace

struct Store::Statements {
  Statement has_seen_key;
  Statement outbox;
  Statement recent;
  Statement filament_days;
  Statement last_run;
  Statement charge_of;
  Statement warnings;
  Statement live_jobs;

  Statement add_seen_key;
  Statement prune_seen_keys;
  Statement add_outbox;
  Statement remove_outbox;
  Statement add_recent;
  Statement trim_recent;
  Statement clear_filament_days;
  Statement add_filament_day;
  Statement add_run;
  Statement end_open_runs;
  Statement end_run;
  Statement clear_run_filaments;
  Statement add_run_filament;
  Statement keep_figures;
  Statement keep_reached;
  Statement drop_figures_of_run;
  Statement drop_reached_of_run;
  Statement drop_figures_of_others;
  Statement drop_reached_of_others;
  Statement prune_runs;
  Statement keep_warning;
  Statement prune_warnings;
  Statement put_live_job;
  Statement remove_live_job;
};

RunStart RunStart::Seen(std::string printer_key, std::string job_key, WallTime started) {
  std::string identity = job_key + "@" + FormatRfc3339(started);
  return RunStart{std::move(printer_key), std::move(identity), std::move(job_key), started, {}, {}, {}, 0, 0, {}};
}

int64_t StoredTime(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

WallTime FromStoredTime(int64_t nanoseconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanoseconds)));
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, WallTime now) {
  Result<int> lock = LockFile(path);
  if (!lock) return lock.error();
  Result<Connections> connections = OpenChecked(path);
  if (!connections && connections.error().code() == ErrorCode::kProtocol) {
    // Kept for a person to look at; the agent goes on with a new one.
    const std::string aside = path + BrokenSuffix(now);
    Logf("Veritabanı bozuk (%s): %s olarak kenara alındı, yenisi açılıyor", connections.error().message(), aside);
    ::close(*lock);
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return Error(ErrorCode::kIo, fmt::format("{} kenara alınamadı: {}", path, std::strerror(errno)));
    }
    (void)std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    (void)::unlink((path + "-shm").c_str());
    lock = LockFile(path);
    if (!lock) return lock.error();
    connections = OpenChecked(path);
  }
  if (!connections) {
    ::close(*lock);
    return connections.error();
  }
  auto statements = std::make_unique<Statements>();
  Database& w = connections->writer;
  Database& r = connections->reader;
  const std::pair<Database*, std::pair<Statement*, std::string_view>> all[] = {
      {&r, {&statements->has_seen_key, "SELECT 1 FROM seen_keys WHERE key = ?1"}},
      {&r, {&statements->outbox, "SELECT document_id, user_id, dedup_key, accepted, event FROM outbox ORDER BY id"}},
      {&r, {&statements->recent, "SELECT event FROM recent_events ORDER BY id DESC LIMIT ?1"}},
      {&r, {&statements->filament_days, "SELECT day, grams FROM filament_days ORDER BY day"}},
      {&r,
       {&statements->last_run,
        "SELECT identity, job_key, started, outcome, ended, name, print_seconds, total_grams FROM runs "
        "WHERE printer_key = ?1 "
        "ORDER BY started DESC, id DESC LIMIT 1"}},
      {&r,
       {&statements->charge_of,
        "SELECT f.figures, f.layers, h.reached FROM runs r LEFT JOIN run_figures f ON f.run_id = r.id "
        "LEFT JOIN run_reached h ON h.run_id = r.id WHERE r.printer_key = ?1 AND r.identity = ?2"}},
      {&r,
       {&statements->warnings,
        "SELECT code, run_identity, told, cleared FROM warnings_told WHERE printer_key = ?1 ORDER BY code"}},
      {&w, {&statements->add_seen_key, "INSERT OR IGNORE INTO seen_keys (key, accepted) VALUES (?1, ?2)"}},
      {&w, {&statements->prune_seen_keys, "DELETE FROM seen_keys WHERE accepted < ?1"}},
      {&w,
       {&statements->add_outbox,
        "INSERT OR IGNORE INTO outbox (document_id, user_id, dedup_key, accepted, event) VALUES (?1, ?2, ?3, ?4, ?5)"}},
      {&w, {&statements->remove_outbox, "DELETE FROM outbox WHERE document_id = ?1"}},
      {&w, {&statements->add_recent, "INSERT INTO recent_events (event) VALUES (?1)"}},
      {&w,
       {&statements->trim_recent,
        "DELETE FROM recent_events WHERE id <= (SELECT id FROM recent_events ORDER BY id DESC LIMIT 1 OFFSET ?1)"}},
      {&w, {&statements->clear_filament_days, "DELETE FROM filament_days WHERE day < ?1"}},
      {&w,
       {&statements->add_filament_day,
        "INSERT INTO filament_days (day, grams) VALUES (?1, ?2) "
        "ON CONFLICT (day) DO UPDATE SET grams = excluded.grams WHERE grams != excluded.grams"}},
      {&w,
       {&statements->add_run,
        "INSERT OR IGNORE INTO runs (printer_key, identity, job_key, name, state, started) "
        "VALUES (?1, ?2, ?3, ?5, 'printing', ?4)"}},
      {&w,
       {&statements->end_open_runs,
        "UPDATE runs SET state = 'ended', outcome = 'unknown', ended = ?3 "
        "WHERE printer_key = ?1 AND state != 'ended' AND id != ?2"}},
      {&w,
       {&statements->end_run,
        "UPDATE runs SET state = 'ended', outcome = ?3, ended = ?4, print_seconds = ?6, total_grams = ?7, "
        "name = CASE WHEN ?5 = '' THEN name ELSE ?5 END "
        "WHERE printer_key = ?1 AND identity = ?2 AND (outcome IS NULL OR outcome = 'unknown')"}},
      {&w,
       {&statements->clear_run_filaments,
        "DELETE FROM run_filaments WHERE run_id = (SELECT id FROM runs WHERE printer_key = ?1 AND identity = ?2)"}},
      {&w,
       {&statements->add_run_filament,
        "INSERT INTO run_filaments (run_id, position, material, color, slot, grams) "
        "SELECT id, ?3, ?4, ?5, ?6, ?7 FROM runs WHERE printer_key = ?1 AND identity = ?2"}},
      // The SELECT's WHERE keeps its ON CONFLICT from reading as a join's ON.
      {&w,
       {&statements->keep_figures,
        "INSERT INTO run_figures (run_id, figures, layers) SELECT id, ?3, ?4 FROM runs "
        "WHERE printer_key = ?1 AND identity = ?2 AND state != 'ended' "
        "ON CONFLICT (run_id) DO UPDATE SET figures = excluded.figures, layers = excluded.layers"}},
      {&w,
       {&statements->keep_reached,
        "INSERT INTO run_reached (run_id, reached) SELECT id, ?3 FROM runs "
        "WHERE printer_key = ?1 AND identity = ?2 AND state != 'ended' "
        "ON CONFLICT (run_id) DO UPDATE SET reached = excluded.reached WHERE reached != excluded.reached"}},
      // An ended run needs them no more: they are kept only for runs still
      // open, so that these tables stay as small as the farm.
      {&w,
       {&statements->drop_figures_of_run,
        "DELETE FROM run_figures WHERE run_id = (SELECT id FROM runs WHERE printer_key = ?1 AND identity = ?2)"}},
      {&w,
       {&statements->drop_reached_of_run,
        "DELETE FROM run_reached WHERE run_id = (SELECT id FROM runs WHERE printer_key = ?1 AND identity = ?2)"}},
      {&w,
       {&statements->drop_figures_of_others,
        "DELETE FROM run_figures WHERE run_id != ?2 AND "
        "EXISTS (SELECT 1 FROM runs WHERE id = run_figures.run_id AND printer_key = ?1)"}},
      {&w,
       {&statements->drop_reached_of_others,
        "DELETE FROM run_reached WHERE run_id != ?2 AND "
        "EXISTS (SELECT 1 FROM runs WHERE id = run_reached.run_id AND printer_key = ?1)"}},
      {&w, {&statements->prune_runs, "DELETE FROM runs WHERE started < ?1"}},
      {&w,
       {&statements->keep_warning,
        "INSERT OR REPLACE INTO warnings_told (printer_key, code, run_identity, told, cleared) "
        "VALUES (?1, ?2, ?3, ?4, ?5)"}},
      {&w, {&statements->prune_warnings, "DELETE FROM warnings_told WHERE cleared < ?1"}},
      {&r, {&statements->live_jobs, "SELECT printer_id, user_id, version, updated, job FROM live_jobs"}},
      {&w,
       {&statements->put_live_job,
        "INSERT INTO live_jobs (printer_id, user_id, version, updated, job) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (printer_id) DO UPDATE SET user_id = excluded.user_id, version = excluded.version, "
        "updated = excluded.updated, job = excluded.job"}},
      {&w, {&statements->remove_live_job, "DELETE FROM live_jobs WHERE printer_id = ?1 AND version = ?2"}},
  };
  for (const auto& [db, entry] : all) {
    Result<Statement> prepared = Statement::Prepare(*db, entry.second);
    if (!prepared) {
      statements.reset();
      ::close(*lock);
      return prepared.error();
    }
    *entry.first = std::move(*prepared);
  }
  return std::unique_ptr<Store>(
      new Store(path, *lock, std::move(connections->writer), std::move(connections->reader), std::move(statements)));
}

Store::Store(std::string path, int lock_fd, Database writer, Database reader, std::unique_ptr<Statements> statements)
    : path_(std::move(path)),
      lock_fd_(lock_fd),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      statements_(std::move(statements)) {}

Store::~Store() {
  statements_.reset();
  {
    MutexLock lock(write_mu_);
    writer_ = Database();
  }
  {
    MutexLock lock(read_mu_);
    reader_ = Database();
  }
  // Only now: closing any descriptor of the file drops SQLite's own locks.
  ::close(lock_fd_);
}

Status Store::Write(const std::function<Status(StoreWriter&)>& body) {
  MutexLock lock(write_mu_);
  Result<Transaction> transaction = Transaction::Begin(writer_);
  if (!transaction) return transaction.error();
  StoreWriter writer(*this);
  if (Status written = body(writer); !written.ok()) return written;
  return transaction->Commit();
}

Result<bool> Store::HasSeenKey(std::string_view key) {
  MutexLock lock(read_mu_);
  Statement& s = statements_->has_seen_key;
  s.Bind(1, key);
  Result<bool> row = s.Step();
  s.Reset();
  return row;
}

Result<std::vector<OutboxRow>> Store::Outbox() {
  MutexLock lock(read_mu_);
  Statement& s = statements_->outbox;
  std::vector<OutboxRow> rows;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) {
    rows.push_back(OutboxRow{s.Text(0), s.Text(1), s.Text(2), FromStoredTime(s.Int(3)), s.Text(4)});
  }
  s.Reset();
  if (!row) return row.error();
  return rows;
}

Result<std::vector<std::string>> Store::RecentEvents(size_t count) {
  MutexLock lock(read_mu_);
  Statement& s = statements_->recent;
  s.Bind(1, static_cast<int64_t>(count));
  std::vector<std::string> events;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) events.push_back(s.Text(0));
  s.Reset();
  if (!row) return row.error();
  return events;
}

Result<std::vector<std::pair<std::string, double>>> Store::FilamentDays() {
  MutexLock lock(read_mu_);
  Statement& s = statements_->filament_days;
  std::vector<std::pair<std::string, double>> days;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) days.emplace_back(s.Text(0), s.Double(1));
  s.Reset();
  if (!row) return row.error();
  return days;
}

Result<std::optional<RunStart>> Store::LastRun(std::string_view printer_key) {
  MutexLock lock(read_mu_);
  Statement& s = statements_->last_run;
  s.Bind(1, printer_key);
  Result<bool> row = s.Step();
  std::optional<RunStart> run;
  if (row && *row) {
    run = RunStart{std::string(printer_key),
                   s.Text(0),
                   s.Text(1),
                   FromStoredTime(s.Int(2)),
                   s.Text(3),
                   FromStoredTime(s.Int(4)),
                   s.Text(5),
                   s.Int(6),
                   s.Double(7),
                   {}};
  }
  s.Reset();
  if (!row) return row.error();
  return run;
}

Result<std::optional<RunCharge>> Store::ChargeOf(std::string_view printer_key, std::string_view identity) {
  MutexLock lock(read_mu_);
  Statement& s = statements_->charge_of;
  s.Bind(1, printer_key).Bind(2, identity);
  Result<bool> row = s.Step();
  std::optional<RunCharge> charge;
  if (row && *row) {
    charge = RunCharge{std::string(printer_key), std::string(identity), s.Text(0), s.Blob(1), s.Text(2)};
  }
  s.Reset();
  if (!row) return row.error();
  return charge;
}

Result<std::vector<WarningRecord>> Store::Warnings(std::string_view printer_key) {
  MutexLock lock(read_mu_);
  Statement& s = statements_->warnings;
  s.Bind(1, printer_key);
  std::vector<WarningRecord> records;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) {
    WarningRecord record{std::string(printer_key), s.Text(0), s.Text(1), FromStoredTime(s.Int(2)), std::nullopt};
    if (!s.IsNull(3)) record.cleared = FromStoredTime(s.Int(3));
    records.push_back(std::move(record));
  }
  s.Reset();
  if (!row) return row.error();
  return records;
}

Result<std::vector<LiveJobRow>> Store::LiveJobs() {
  MutexLock lock(read_mu_);
  Statement& s = statements_->live_jobs;
  std::vector<LiveJobRow> rows;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) {
    rows.push_back(LiveJobRow{s.Text(0), s.Text(1), s.Int(2), FromStoredTime(s.Int(3)), s.Text(4)});
  }
  s.Reset();
  if (!row) return row.error();
  return rows;
}

Result<bool> StoreWriter::AddSeenKey(std::string_view key, WallTime accepted) {
  Statement& s = store_.statements_->add_seen_key;
  if (Status ran = s.Bind(1, key).Bind(2, StoredTime(accepted)).Run(); !ran.ok()) return ran;
  return s.Changes() == 1;
}

Status StoreWriter::PruneSeenKeys(WallTime cutoff) {
  return store_.statements_->prune_seen_keys.Bind(1, StoredTime(cutoff)).Run();
}

Status StoreWriter::AddOutbox(const OutboxRow& row) {
  return store_.statements_->add_outbox.Bind(1, row.document_id)
      .Bind(2, row.user_id)
      .Bind(3, row.dedup_key)
      .Bind(4, StoredTime(row.accepted))
      .Bind(5, row.event)
      .Run();
}

Status StoreWriter::RemoveOutbox(std::string_view document_id) {
  return store_.statements_->remove_outbox.Bind(1, document_id).Run();
}

Status StoreWriter::AddRecent(std::string_view event) { return store_.statements_->add_recent.Bind(1, event).Run(); }

Status StoreWriter::TrimRecent(size_t keep) {
  return store_.statements_->trim_recent.Bind(1, static_cast<int64_t>(keep)).Run();
}

Status StoreWriter::ReplaceFilamentDays(const std::vector<std::pair<std::string, double>>& days) {
  // The days come oldest first; older rows than the oldest kept go.
  const std::string oldest = days.empty() ? std::string("~") : days.front().first;
  if (Status cleared = store_.statements_->clear_filament_days.Bind(1, oldest).Run(); !cleared.ok()) return cleared;
  for (const auto& [day, grams] : days) {
    if (Status added = store_.statements_->add_filament_day.Bind(1, day).Bind(2, grams).Run(); !added.ok()) {
      return added;
    }
  }
  return Status::Ok();
}

Status StoreWriter::StartRun(const RunStart& start) {
  Statement& add = store_.statements_->add_run;
  Status added = add.Bind(1, start.printer_key)
                     .Bind(2, start.identity)
                     .Bind(3, start.job_key)
                     .Bind(4, StoredTime(start.started))
                     .Bind(5, start.name)
                     .Run();
  if (!added.ok() || add.Changes() == 0) return added;
  const int64_t id = add.LastInsertId();
  Status ended =
      store_.statements_->end_open_runs.Bind(1, start.printer_key).Bind(2, id).Bind(3, StoredTime(start.started)).Run();
  // Runs that end are told apart by their own EndRun, which forgets their
  // charge: only a run that this start closes as unknown still has one.
  if (!ended.ok() || store_.statements_->end_open_runs.Changes() == 0) return ended;
  for (Statement* drop : {&store_.statements_->drop_figures_of_others, &store_.statements_->drop_reached_of_others}) {
    if (Status dropped = drop->Bind(1, start.printer_key).Bind(2, id).Run(); !dropped.ok()) return dropped;
  }
  return Status::Ok();
}

Status StoreWriter::EndRun(const RunStart& run) {
  Statement& end = store_.statements_->end_run;
  Status ended = end.Bind(1, run.printer_key)
                     .Bind(2, run.identity)
                     .Bind(3, run.outcome)
                     .Bind(4, StoredTime(run.ended))
                     .Bind(5, run.name)
                     .Bind(6, run.print_seconds)
                     .Bind(7, run.total_grams)
                     .Run();
  if (!ended.ok()) return ended;
  const bool first_end = end.Changes() > 0;
  for (Statement* drop : {&store_.statements_->drop_figures_of_run, &store_.statements_->drop_reached_of_run}) {
    if (Status dropped = drop->Bind(1, run.printer_key).Bind(2, run.identity).Run(); !dropped.ok()) return dropped;
  }
  // A run that had ended already keeps its filaments with its outcome.
  if (!first_end) return Status::Ok();
  Status cleared = store_.statements_->clear_run_filaments.Bind(1, run.printer_key).Bind(2, run.identity).Run();
  if (!cleared.ok()) return cleared;
  for (size_t i = 0; i < run.filaments.size(); ++i) {
    const RunFilament& f = run.filaments[i];
    Status added = store_.statements_->add_run_filament.Bind(1, run.printer_key)
                       .Bind(2, run.identity)
                       .Bind(3, static_cast<int64_t>(i))
                       .Bind(4, f.material)
                       .Bind(5, f.color)
                       .Bind(6, f.slot)
                       .Bind(7, f.grams)
                       .Run();
    if (!added.ok()) return added;
  }
  return Status::Ok();
}

Status StoreWriter::KeepCharge(const RunCharge& charge) {
  if (!charge.figures.empty()) {
    Status kept = store_.statements_->keep_figures.Bind(1, charge.printer_key)
                      .Bind(2, charge.identity)
                      .Bind(3, charge.figures)
                      .BindBlob(4, charge.layers)
                      .Run();
    if (!kept.ok()) return kept;
  }
  if (charge.reached.empty()) return Status::Ok();
  return store_.statements_->keep_reached.Bind(1, charge.printer_key)
      .Bind(2, charge.identity)
      .Bind(3, charge.reached)
      .Run();
}

Status StoreWriter::PruneRuns(WallTime cutoff) {
  return store_.statements_->prune_runs.Bind(1, StoredTime(cutoff)).Run();
}

Status StoreWriter::KeepWarning(const WarningRecord& record) {
  Statement& keep = store_.statements_->keep_warning;
  keep.Bind(1, record.printer_key).Bind(2, record.code).Bind(3, record.run_identity).Bind(4, StoredTime(record.told));
  if (record.cleared) {
    keep.Bind(5, StoredTime(*record.cleared));
  } else {
    keep.BindNull(5);
  }
  return keep.Run();
}

Status StoreWriter::PruneWarnings(WallTime cutoff) {
  return store_.statements_->prune_warnings.Bind(1, StoredTime(cutoff)).Run();
}

Status StoreWriter::PutLiveJob(const LiveJobRow& row) {
  return store_.statements_->put_live_job.Bind(1, row.printer_id)
      .Bind(2, row.user_id)
      .Bind(3, row.version)
      .Bind(4, StoredTime(row.updated))
      .Bind(5, row.job)
      .Run();
}

Status StoreWriter::RemoveLiveJob(std::string_view printer_id, int64_t version) {
  return store_.statements_->remove_live_job.Bind(1, printer_id).Bind(2, version).Run();
}

}  // namespace vigla
