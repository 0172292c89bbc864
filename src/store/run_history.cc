#include "store/run_history.h"

#include <unistd.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "store/store.h"

namespace vigla {
namespace {

// The conditions of a history read: ?1 printer, ?2 outcome, ?3 earliest start.
constexpr std::string_view kHistoryMatching =
    " FROM runs WHERE state = 'ended' AND (?1 = '' OR printer_key = ?1) AND (?2 = '' OR outcome = ?2)"
    " AND started >= ?3";

int64_t StoredSince(const std::optional<WallTime>& since) {
  return since ? StoredTime(*since) : std::numeric_limits<int64_t>::min();
}

// The reads of one answer see one commit: the count, the page and its
// filaments agree. A read transaction in WAL mode holds up no writer.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> Begin(Database& db) {
    if (Status begun = db.Exec("BEGIN"); !begun.ok()) return begun;
    return ReadSnapshot(db);
  }
  ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (db_ != nullptr) (void)db_->Exec("COMMIT");
  }

 private:
  explicit ReadSnapshot(Database& db) : db_(&db) {}

  Database* db_;
};

}  // namespace

struct RunHistory::Statements {
  Statement page;
  Statement count;
  Statement filaments;
  Statement totals;
  Statement material_grams;
};

RunHistory::RunHistory(std::string path) : path_(std::move(path)) {}

RunHistory::~RunHistory() {
  MutexLock lock(mu_);
  statements_.reset();
}

Result<bool> RunHistory::OpenLocked() {
  if (statements_) return true;
  if (path_.empty() || ::access(path_.c_str(), F_OK) != 0) return false;
  Result<Database> db = Database::Open(path_, {.read_only = true});
  if (!db) return db.error();
  if (Status set = db->Exec("PRAGMA cache_size = -256; PRAGMA query_only = ON;"); !set.ok()) return set;
  auto statements = std::make_unique<Statements>();
  const std::string matching(kHistoryMatching);
  const std::pair<Statement*, std::string> all[] = {
      {&statements->page, "SELECT id, printer_key, name, started, ended, outcome, print_seconds, total_grams" +
                              matching + " ORDER BY started DESC, id DESC LIMIT ?4 OFFSET ?5"},
      {&statements->count, "SELECT count(*)" + matching},
      // The filaments of the same page in one pass rather than a lookup per
      // run: a CSV of a farm's year holds hundreds of thousands of runs.
      {&statements->filaments,
       "SELECT run_id, material, color, slot, grams FROM run_filaments WHERE run_id IN (SELECT id" + matching +
           " ORDER BY started DESC, id DESC LIMIT ?4 OFFSET ?5) ORDER BY run_id, position"},
      {&statements->totals,
       "SELECT printer_key, count(*), sum(outcome = 'finished'), sum(print_seconds) FROM runs"
       " WHERE state = 'ended' AND started >= ?1 GROUP BY printer_key ORDER BY printer_key"},
      {&statements->material_grams,
       "SELECT r.printer_key, f.material, sum(f.grams) FROM runs r JOIN run_filaments f ON f.run_id = r.id"
       " WHERE r.state = 'ended' AND r.started >= ?1 GROUP BY r.printer_key, f.material"
       " UNION ALL SELECT printer_key, '', sum(total_grams) FROM runs"
       " WHERE state = 'ended' AND started >= ?1 AND total_grams > 0"
       " AND NOT EXISTS (SELECT 1 FROM run_filaments WHERE run_id = runs.id) GROUP BY printer_key"
       " ORDER BY 1, 2"},
  };
  for (const auto& [statement, sql] : all) {
    Result<Statement> prepared = Statement::Prepare(*db, sql);
    if (!prepared) return prepared.error();
    *statement = std::move(*prepared);
  }
  db_ = std::move(*db);
  statements_ = std::move(statements);
  return true;
}

Result<HistoryPage> RunHistory::Runs(const RunFilter& filter, int64_t offset, int64_t limit) {
  MutexLock lock(mu_);
  Result<bool> open = OpenLocked();
  if (!open) return open.error();
  HistoryPage page;
  if (!*open) return page;
  Result<ReadSnapshot> snapshot = ReadSnapshot::Begin(db_);
  if (!snapshot) return snapshot.error();
  const int64_t since = StoredSince(filter.since);
  Statement& count = statements_->count;
  count.Bind(1, filter.printer_key).Bind(2, filter.outcome).Bind(3, since);
  Result<bool> counted = count.Step();
  if (counted && *counted) page.total = count.Int(0);
  count.Reset();
  if (!counted) return counted.error();

  Statement& s = statements_->page;
  s.Bind(1, filter.printer_key).Bind(2, filter.outcome).Bind(3, since).Bind(4, limit).Bind(5, offset);
  std::unordered_map<int64_t, size_t> by_id;
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) {
    by_id.emplace(s.Int(0), page.runs.size());
    page.runs.push_back(HistoryRun{.printer_key = s.Text(1),
                                   .name = s.Text(2),
                                   .started = FromStoredTime(s.Int(3)),
                                   .ended = FromStoredTime(s.IsNull(4) ? s.Int(3) : s.Int(4)),
                                   .outcome = s.Text(5),
                                   .print_seconds = s.Int(6),
                                   .total_grams = s.Double(7),
                                   .filaments = {}});
  }
  s.Reset();
  if (!row) return row.error();

  Statement& f = statements_->filaments;
  f.Bind(1, filter.printer_key).Bind(2, filter.outcome).Bind(3, since).Bind(4, limit).Bind(5, offset);
  row = f.Step();
  for (; row && *row; row = f.Step()) {
    if (auto run = by_id.find(f.Int(0)); run != by_id.end()) {
      page.runs[run->second].filaments.push_back({f.Text(1), f.Text(2), f.Text(3), f.Double(4)});
    }
  }
  f.Reset();
  if (!row) return row.error();
  return page;
}

Result<std::vector<PrinterTotals>> RunHistory::Totals(WallTime since) {
  MutexLock lock(mu_);
  Result<bool> open = OpenLocked();
  if (!open) return open.error();
  std::vector<PrinterTotals> totals;
  if (!*open) return totals;
  Result<ReadSnapshot> snapshot = ReadSnapshot::Begin(db_);
  if (!snapshot) return snapshot.error();
  Statement& s = statements_->totals;
  s.Bind(1, StoredTime(since));
  Result<bool> row = s.Step();
  for (; row && *row; row = s.Step()) {
    totals.push_back(PrinterTotals{
        .printer_key = s.Text(0), .runs = s.Int(1), .finished = s.Int(2), .print_seconds = s.Int(3), .grams = {}});
  }
  s.Reset();
  if (!row) return row.error();

  Statement& g = statements_->material_grams;
  g.Bind(1, StoredTime(since));
  row = g.Step();
  // Both come ordered by printer key.
  auto printer = totals.begin();
  for (; row && *row; row = g.Step()) {
    const std::string key = g.Text(0);
    while (printer != totals.end() && printer->printer_key < key) ++printer;
    if (printer == totals.end() || printer->printer_key != key) continue;
    printer->grams.emplace_back(g.Text(1), g.Double(2));
  }
  g.Reset();
  if (!row) return row.error();
  return totals;
}

}  // namespace vigla
