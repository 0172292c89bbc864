#include "store/run_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "store/store.h"

namespace vigla {
namespace {

using namespace std::chrono;

const WallTime kLedgerNow = WallTime(seconds(1735787045));  // 2025-01-02T03:04:05Z

struct LedgerRow {
  std::string printer;
  std::string name;
  hours ago;  // started this long before kLedgerNow
  std::string state;
  std::string outcome;
  int64_t print_seconds;
  double total_grams;
  std::vector<RunFilament> filaments;
};

class RunHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupLog(JoinPath(temp_.Path(), "vigla.log"));
    Result<std::unique_ptr<Store>> store = Store::Open(path_, kLedgerNow);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // Written as the job ledger writes its runs, on a connection of its own.
  void Add(const std::vector<LedgerRow>& rows) {
    Database db = Database::Open(path_, {}).value();
    Statement run = Statement::Prepare(db,
                                       "INSERT INTO runs (printer_key, identity, name, state, started, ended, outcome,"
                                       " print_seconds, total_grams) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                        .value();
    Statement filament = Statement::Prepare(db,
                                            "INSERT INTO run_filaments (run_id, position, material, color, slot, "
                                            "grams) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                             .value();
    for (const LedgerRow& row : rows) {
      const WallTime started = kLedgerNow - row.ago;
      run.Bind(1, row.printer).Bind(2, row.name + std::to_string(++identity_)).Bind(3, row.name).Bind(4, row.state);
      run.Bind(5, StoredTime(started));
      if (row.state == "ended") {
        run.Bind(6, StoredTime(started + seconds(row.print_seconds))).Bind(7, row.outcome);
      } else {
        run.BindNull(6).BindNull(7);
      }
      run.Bind(8, row.print_seconds).Bind(9, row.total_grams);
      ASSERT_TRUE(run.Run().ok());
      const int64_t id = run.LastInsertId();
      for (size_t i = 0; i < row.filaments.size(); ++i) {
        const RunFilament& f = row.filaments[i];
        filament.Bind(1, id).Bind(2, static_cast<int64_t>(i)).Bind(3, f.material).Bind(4, f.color);
        filament.Bind(5, f.slot).Bind(6, f.grams);
        ASSERT_TRUE(filament.Run().ok());
      }
    }
  }

  static std::vector<std::string> Names(const HistoryPage& page) {
    std::vector<std::string> out;
    for (const HistoryRun& run : page.runs) out.push_back(run.name);
    return out;
  }

  TempDir temp_;
  const std::string path_ = JoinPath(temp_.Path(), "vigla.db");
  std::unique_ptr<Store> store_;
  int identity_ = 0;
};

const std::vector<LedgerRow> kFarm = {
    {"bambu:A",
     "benchy",
     hours(2),
     "ended",
     "finished",
     5400,
     12.5,
     {{"PLA", "#FFFFFF", "0", 10}, {"PETG", "#000000", "ext254", 2.5}}},
    {"bambu:A", "vase", hours(30), "ended", "failed", 1800, 4, {{"PLA", "#FF0000", "5", 4}}},
    {"creality:10.0.0.9", "gear", hours(24 * 10), "ended", "cancelled", 600, 3, {}},
    {"bambu:A", "bracket", hours(24 * 40), "ended", "unknown", 0, 0, {}},
    {"bambu:A", "running", hours(1), "printing", "", 0, 0, {}},
};

TEST_F(RunHistoryTest, ListsEndedRunsNewestFirstByFilterAndPage) {
  Add(kFarm);
  RunHistory history(path_);
  struct Case {
    RunFilter filter;
    int64_t offset;
    int64_t limit;
    std::vector<std::string> names;
    int64_t total;
  } cases[] = {
      {{}, 0, 50, {"benchy", "vase", "gear", "bracket"}, 4},
      {{}, 1, 2, {"vase", "gear"}, 4},
      {{}, 4, 2, {}, 4},
      {{.printer_key = "bambu:A"}, 0, 50, {"benchy", "vase", "bracket"}, 3},
      {{.outcome = "cancelled"}, 0, 50, {"gear"}, 1},
      {{.since = kLedgerNow - hours(24 * 7)}, 0, 50, {"benchy", "vase"}, 2},
      {{.printer_key = "bambu:A", .outcome = "failed", .since = kLedgerNow - hours(24 * 7)}, 0, 50, {"vase"}, 1},
      {{.printer_key = "' OR 1=1 --"}, 0, 50, {}, 0},
  };
  for (const Case& c : cases) {
    Result<HistoryPage> page = history.Runs(c.filter, c.offset, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(Names(*page), c.names) << c.filter.printer_key << " " << c.filter.outcome << " " << c.offset;
    EXPECT_EQ(page->total, c.total) << c.filter.printer_key << " " << c.filter.outcome << " " << c.offset;
  }

  const HistoryRun benchy = history.Runs({}, 0, 1).value().runs.at(0);
  EXPECT_EQ(benchy.printer_key, "bambu:A");
  EXPECT_EQ(benchy.started, kLedgerNow - hours(2));
  EXPECT_EQ(benchy.ended, kLedgerNow - hours(2) + seconds(5400));
  EXPECT_EQ(benchy.outcome, "finished");
  EXPECT_EQ(benchy.print_seconds, 5400);
  EXPECT_DOUBLE_EQ(benchy.total_grams, 12.5);
  EXPECT_EQ(benchy.filaments, kFarm[0].filaments);
}

TEST_F(RunHistoryTest, TotalsPerPrinterCountRunsFinishedHoursAndGramsByMaterial) {
  Add(kFarm);
  Add({{"bambu:A", "plate", hours(5), "ended", "finished", 1800, 6, {{"PLA", "#FFFFFF", "0", 6}}},
       {"creality:10.0.0.9", "clip", hours(3), "ended", "finished", 3600, 7.5, {}}});
  RunHistory history(path_);

  std::vector<PrinterTotals> week = history.Totals(kLedgerNow - hours(24 * 7)).value();
  ASSERT_EQ(week.size(), 2u);
  EXPECT_EQ(week[0].printer_key, "bambu:A");
  EXPECT_EQ(week[0].runs, 3);  // the run still printing is not one yet
  EXPECT_EQ(week[0].finished, 2);
  EXPECT_EQ(week[0].print_seconds, 5400 + 1800 + 1800);
  const std::vector<std::pair<std::string, double>> grams = {{"PETG", 2.5}, {"PLA", 20}};
  EXPECT_EQ(week[0].grams, grams);
  EXPECT_EQ(week[1].printer_key, "creality:10.0.0.9");
  EXPECT_EQ(week[1].runs, 1);
  // A run that knows its grams but not its filaments.
  const std::vector<std::pair<std::string, double>> unnamed = {{"", 7.5}};
  EXPECT_EQ(week[1].grams, unnamed);

  std::vector<PrinterTotals> month = history.Totals(kLedgerNow - hours(24 * 30)).value();
  ASSERT_EQ(month.size(), 2u);
  EXPECT_EQ(month[1].runs, 2);
  EXPECT_EQ(month[1].finished, 1);
  const std::vector<std::pair<std::string, double>> month_grams = {{"", 10.5}};
  EXPECT_EQ(month[1].grams, month_grams);
}

TEST_F(RunHistoryTest, ReadsTheLastCommitWhileTheWriterHoldsItsTransaction) {
  Add({kFarm[0]});
  RunHistory history(path_);
  std::promise<void> inside;
  std::promise<void> release;
  std::thread writer([&] {
    Status written = store_->Write([&](StoreWriter& w) {
      Status started = w.StartRun(RunStart::Seen("bambu:A", "next", kLedgerNow));
      inside.set_value();
      release.get_future().wait();
      return started;
    });
    EXPECT_TRUE(written.ok()) << written.message();
  });
  inside.get_future().wait();
  // The writer's transaction ends the open runs of bambu:A: not seen yet.
  Result<HistoryPage> page = history.Runs({}, 0, 50);
  release.set_value();
  writer.join();
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Names(*page), std::vector<std::string>{"benchy"});
}

TEST(RunHistoryWithoutDatabaseTest, ReadsEmptyUntilTheFileIsMade) {
  TempDir temp;
  const std::string path = JoinPath(temp.Path(), "vigla.db");
  RunHistory history(path);
  EXPECT_EQ(history.Runs({}, 0, 50).value().total, 0);
  EXPECT_TRUE(history.Totals(kLedgerNow).value().empty());
  EXPECT_FALSE(std::filesystem::exists(path));  // a read makes no database

  std::unique_ptr<Store> store = Store::Open(path, kLedgerNow).value();
  ASSERT_TRUE(
      store->Write([](StoreWriter& w) { return w.StartRun(RunStart::Seen("bambu:A", "one", kLedgerNow)); }).ok());
  ASSERT_TRUE(
      store->Write([](StoreWriter& w) { return w.StartRun(RunStart::Seen("bambu:A", "two", kLedgerNow)); }).ok());
  EXPECT_EQ(history.Runs({}, 0, 50).value().total, 1);  // "one", ended as unknown by "two"
  EXPECT_TRUE(RunHistory("").Runs({}, 0, 50).value().runs.empty());
}

}  // namespace
}  // namespace vigla
