#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "store/database.h"
#include "store/store.h"

namespace vigla {

// Which ended runs a history read lists.
struct RunFilter {
  std::string printer_key;        // empty: every printer
  std::string outcome;            // finished, failed, cancelled or unknown; empty: any
  std::optional<WallTime> since;  // runs that started then or later; none: all
};

// An ended run of a job, as the history lists it.
struct HistoryRun {
  std::string printer_key;
  std::string name;  // the job's file
  WallTime started{};
  WallTime ended{};
  std::string outcome;
  int64_t print_seconds = 0;
  double total_grams = 0;
  std::vector<RunFilament> filaments;  // in the job's order
};

struct HistoryPage {
  std::vector<HistoryRun> runs;  // newest start first
  int64_t total = 0;             // runs that match, on every page
};

// One printer's ended runs over a span of days.
struct PrinterTotals {
  std::string printer_key;
  int64_t runs = 0;
  int64_t finished = 0;
  int64_t print_seconds = 0;
  // Grams per material, by material's name; a run without filaments counts
  // its grams under "".
  std::vector<std::pair<std::string, double>> grams;
};

// Reads the runs of the agent's database (Store) on a read-only connection
// of its own: in WAL mode a read sees the last commit and never waits for
// the hub's writer, nor the writer for it. The connection is opened at the
// first read that finds the file, so a history made before the database
// exists reads as empty and later reads find it.
class RunHistory {
 public:
  // An empty path: no database, every read is empty.
  explicit RunHistory(std::string path);
  ~RunHistory();
  RunHistory(const RunHistory&) = delete;
  RunHistory& operator=(const RunHistory&) = delete;

  // The matching runs from `offset` on, at most `limit` of them.
  Result<HistoryPage> Runs(const RunFilter& filter, int64_t offset, int64_t limit) EXCLUDES(mu_);
  // Per printer with ended runs that started at `since` or later, by key.
  Result<std::vector<PrinterTotals>> Totals(WallTime since) EXCLUDES(mu_);

 private:
  struct Statements;

  // False when there is no database yet.
  Result<bool> OpenLocked() REQUIRES(mu_);

  const std::string path_;
  Mutex mu_;
  Database db_ GUARDED_BY(mu_);
  // Prepared once the connection is open; destroyed before it.
  std::unique_ptr<Statements> statements_ GUARDED_BY(mu_);
};

}  // namespace vigla
