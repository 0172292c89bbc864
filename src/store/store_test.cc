#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const WallTime kNow = WallTime(seconds(1735787045));  // 2025-01-02T03:04:05Z

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SetupLog(JoinPath(dir_, "vigla.log")); }

  std::unique_ptr<Store> OpenStore() {
    Result<std::unique_ptr<Store>> store = Store::Open(path_, kNow);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  std::string Query(const std::string& sql) {
    Result<Database> db = Database::Open(path_, {.read_only = true});
    if (!db) return "<" + db.error().message() + ">";
    return db->QueryText(sql).value_or("<failed>");
  }

  std::string Log() { return ReadFile(JoinPath(dir_, "vigla.log")).value_or(""); }

  TempDir temp_;
  const std::string dir_ = temp_.Path();
  const std::string path_ = JoinPath(dir_, "vigla.db");
};

TEST_F(StoreTest, NewDatabaseIsWalAndClosedToOtherUsers) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Write([](StoreWriter& w) { return w.AddRecent("x"); }).ok());
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(StoreTest, SecondOpenOfTheSameFileIsRefusedWhileTheFirstHoldsIt) {
  auto first = OpenStore();
  ASSERT_TRUE(first);
  Result<std::unique_ptr<Store>> second = Store::Open(path_, kNow);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), ErrorCode::kUnavailable);
  first.reset();
  EXPECT_TRUE(Store::Open(path_, kNow).has_value());
}

TEST_F(StoreTest, WritesCommitTogetherOrNotAtAll) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  Status failed = store->Write([](StoreWriter& w) {
    if (Result<bool> added = w.AddSeenKey("a", kNow); !added) return added.error();
    if (Status s = w.AddOutbox({"doc-a", "uid", "a", kNow, "{}"}); !s.ok()) return s;
    return Error(ErrorCode::kInternal, "half-way");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(Query("SELECT count(*) FROM seen_keys"), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM outbox"), "0");

  ASSERT_TRUE(store
                  ->Write([](StoreWriter& w) {
                    Result<bool> first = w.AddSeenKey("a", kNow);
                    Result<bool> again = w.AddSeenKey("a", kNow + seconds(1));
                    EXPECT_TRUE(first.value_or(false));
                    EXPECT_FALSE(again.value_or(true));
                    return w.AddOutbox({"doc-a", "uid", "a", kNow, "{}"});
                  })
                  .ok());
  EXPECT_TRUE(store->HasSeenKey("a").value_or(false));
  EXPECT_FALSE(store->HasSeenKey("b").value_or(true));
  Result<std::vector<OutboxRow>> outbox = store->Outbox();
  ASSERT_TRUE(outbox.has_value());
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_EQ((*outbox)[0].document_id, "doc-a");
  EXPECT_EQ((*outbox)[0].user_id, "uid");
  EXPECT_EQ((*outbox)[0].accepted, kNow);
}

TEST_F(StoreTest, AReadNeverWaitsForAWriteUnderWay) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Write([](StoreWriter& w) { return w.AddRecent("old"); }).ok());
  // The write holds its transaction open while the reader reads: the reader
  // sees the last commit at once.
  ASSERT_TRUE(store
                  ->Write([&](StoreWriter& w) {
                    if (Status s = w.AddRecent("new"); !s.ok()) return s;
                    EXPECT_EQ(store->RecentEvents(5).value_or(std::vector<std::string>{}),
                              std::vector<std::string>{"old"});
                    return Status::Ok();
                  })
                  .ok());
  EXPECT_EQ(store->RecentEvents(5).value_or(std::vector<std::string>{}), (std::vector<std::string>{"new", "old"}));
}

TEST_F(StoreTest, RecentKeepsTheNewest) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(store
                    ->Write([i](StoreWriter& w) {
                      Status added = w.AddRecent(std::to_string(i));
                      return added.ok() ? w.TrimRecent(3) : added;
                    })
                    .ok());
  }
  EXPECT_EQ(store->RecentEvents(10).value_or(std::vector<std::string>{}), (std::vector<std::string>{"5", "4", "3"}));
  EXPECT_EQ(Query("SELECT count(*) FROM recent_events"), "3");
}

TEST_F(StoreTest, ARunEndsOnceWithItsOutcome) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const RunStart first{"creality:K1", "#1", "a.gcode", kNow, {}, {}, "a.gcode", 0, 0, {}};
  const RunStart second{"creality:K1", "#2", "a.gcode", kNow + hours(1), {}, {}, {}, 0, 0, {}};
  auto ended = [](RunStart run, std::string outcome, WallTime at) {
    run.outcome = std::move(outcome);
    run.ended = at;
    // The history's figures come with the end.
    run.print_seconds = 600;
    run.total_grams = 12.5;
    return run;
  };
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(first); }).ok());
  ASSERT_TRUE(
      store->Write([&](StoreWriter& w) { return w.EndRun(ended(first, "cancelled", kNow + minutes(5))); }).ok());
  EXPECT_EQ(store->LastRun("creality:K1").value_or(std::nullopt), ended(first, "cancelled", kNow + minutes(5)));
  // An end told again does not change how it ended.
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.EndRun(ended(first, "failed", kNow + minutes(9))); }).ok());
  EXPECT_EQ(store->LastRun("creality:K1").value_or(std::nullopt)->outcome, "cancelled");
  // The next run's start closes the open run as unknown; its end, in the
  // same transaction, still holds.
  const RunStart third{"creality:K1", "#3", "a.gcode", kNow + hours(3), {}, {}, {}, 0, 0, {}};
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(second); }).ok());
  ASSERT_TRUE(store
                  ->Write([&](StoreWriter& w) {
                    Status started = w.StartRun(third);
                    return started.ok() ? w.EndRun(ended(second, "finished", kNow + hours(3))) : started;
                  })
                  .ok());
  EXPECT_EQ(Query("SELECT group_concat(identity || '/' || state || '/' || ifnull(outcome, '-'), ' ') FROM "
                  "(SELECT * FROM runs ORDER BY id)"),
            "#1/ended/cancelled #2/ended/finished #3/printing/-");
}

// A database of the version before the warning records (what an agent
// upgraded in place finds) keeps everything it held and gains them.
TEST_F(StoreTest, ADatabaseWithoutWarningRecordsGainsThemAndKeepsItsRuns) {
  const RunStart run = RunStart::Seen("bambu:01S", "0|a|a.3mf", kNow);
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(run); }).ok());
  }
  {
    Result<Database> db = Database::Open(path_, {});
    ASSERT_TRUE(db) << db.error().message();
    // As version 1 left it: none of the tables of later versions.
    ASSERT_TRUE(db->Exec("DROP TABLE warnings_told; DROP TABLE live_jobs; DROP TABLE run_figures; "
                         "DROP TABLE run_reached; PRAGMA user_version = 1")
                    .ok());
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->LastRun("bambu:01S").value_or(std::nullopt), run);
  const WarningRecord told{"bambu:01S", "0700_0100_0001_0004", run.identity, kNow, std::nullopt};
  const WarningRecord cleared{"bambu:01S", "0300_0100_0001_0001", "", kNow - hours(2), kNow - hours(1)};
  ASSERT_TRUE(store
                  ->Write([&](StoreWriter& w) {
                    Status kept = w.KeepWarning(told);
                    return kept.ok() ? w.KeepWarning(cleared) : kept;
                  })
                  .ok());
  EXPECT_EQ(store->Warnings("bambu:01S").value_or(std::vector<WarningRecord>{}),
            (std::vector<WarningRecord>{cleared, told}));
  // Codes that have not shown since before the cutoff go; those showing stay.
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.PruneWarnings(kNow); }).ok());
  EXPECT_EQ(store->Warnings("bambu:01S").value_or(std::vector<WarningRecord>{}), std::vector<WarningRecord>{told});
  EXPECT_TRUE(store->Warnings("bambu:02S").value_or(std::vector<WarningRecord>{cleared}).empty());
  // And the charges of its open runs.
  ASSERT_TRUE(store->Write([&](StoreWriter& w) {
                     return w.KeepCharge({"bambu:01S", run.identity, "{}", "t", "{}"});
                   })
                  .ok());
  EXPECT_EQ(store->ChargeOf("bambu:01S", run.identity).value_or(std::nullopt),
            (RunCharge{"bambu:01S", run.identity, "{}", "t", "{}"}));
}

TEST_F(StoreTest, ANewRunEndsThePrintersOpenRunAsUnknown) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const RunStart first{"bambu:01S", "0|a|a.3mf@1", "0|a|a.3mf", kNow, {}, {}, {}, 0, 0, {}};
  const RunStart other_printer{"bambu:02S", "0|b|b.3mf@1", "0|b|b.3mf", kNow, {}, {}, {}, 0, 0, {}};
  const RunStart second{"bambu:01S", "0|a|a.3mf@2", "0|a|a.3mf", kNow + hours(2), {}, {}, {}, 0, 0, {}};
  for (const RunStart& run : {first, other_printer, first, second}) {
    ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(run); }).ok());
  }
  EXPECT_EQ(store->LastRun("bambu:01S").value_or(std::nullopt), second);
  EXPECT_EQ(store->LastRun("bambu:02S").value_or(std::nullopt), other_printer);
  EXPECT_EQ(store->LastRun("bambu:03S").value_or(first), std::nullopt);
  EXPECT_EQ(Query("SELECT group_concat(state || '/' || ifnull(outcome, '-'), ' ') FROM "
                  "(SELECT * FROM runs WHERE printer_key = 'bambu:01S' ORDER BY id)"),
            "ended/unknown printing/-");
  EXPECT_EQ(Query("SELECT state FROM runs WHERE printer_key = 'bambu:02S'"), "printing");

  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.PruneRuns(kNow + hours(1)); }).ok());
  EXPECT_EQ(Query("SELECT count(*) FROM runs"), "1");
}

TEST_F(StoreTest, APrintersLiveJobIsItsNewestAndGoesOnlyWithItsOwnVersion) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    auto row = [](const char* printer, int64_t version, const char* job) {
      return LiveJobRow{printer, "user-1", version, kNow + seconds(version), job};
    };
    ASSERT_TRUE(store
                    ->Write([&](StoreWriter& w) -> Status {
                      for (const LiveJobRow& r : {row("p1", 1, "a"), row("p1", 2, "b"), row("p1", 3, "c"),
                                                  row("p2", 4, "d"), row("p3", 5, "e")}) {
                        if (Status put = w.PutLiveJob(r); !put.ok()) return put;
                      }
                      // A write that ended after a newer snapshot came, and one that is current.
                      if (Status removed = w.RemoveLiveJob("p1", 1); !removed.ok()) return removed;
                      return w.RemoveLiveJob("p3", 5);
                    })
                    .ok());
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  Result<std::vector<LiveJobRow>> rows = store->LiveJobs();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].printer_id, "p1");
  EXPECT_EQ((*rows)[0].version, 3);
  EXPECT_EQ((*rows)[0].job, "c");
  EXPECT_EQ((*rows)[0].updated, kNow + seconds(3));
  EXPECT_EQ((*rows)[0].user_id, "user-1");
  EXPECT_EQ((*rows)[1].printer_id, "p2");
}

TEST_F(StoreTest, ARunsFilamentsAreWrittenWithItsEndOnce) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  RunStart run{"bambu:01S", "0|a|a.3mf@1", "0|a|a.3mf", kNow, {}, {}, "a", 0, 0, {}};
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(run); }).ok());
  run.outcome = "failed";
  run.ended = kNow + hours(1);
  run.total_grams = 14.5;
  // A refilled filament is two rows, one per slot that fed it.
  run.filaments = {{"PLA", "#FFFFFF", "0", 4}, {"PLA", "#FFFFFF", "1", 0.5}, {"PETG", "#000000", "ext254", 10}};
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.EndRun(run); }).ok());
  const std::string rows =
      "SELECT group_concat(position || '/' || material || '/' || color || '/' || slot || '/' || grams, ' ') FROM "
      "(SELECT * FROM run_filaments ORDER BY position)";
  EXPECT_EQ(Query(rows), "0/PLA/#FFFFFF/0/4.0 1/PLA/#FFFFFF/1/0.5 2/PETG/#000000/ext254/10.0");
  // An end told again keeps the first end's filaments with its outcome.
  run.outcome = "finished";
  run.filaments = {{"ABS", "#FF0000", "2", 30}};
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.EndRun(run); }).ok());
  EXPECT_EQ(Query(rows), "0/PLA/#FFFFFF/0/4.0 1/PLA/#FFFFFF/1/0.5 2/PETG/#000000/ext254/10.0");
  // They go with their run.
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.PruneRuns(kNow + hours(2)); }).ok());
  EXPECT_EQ(Query("SELECT count(*) FROM run_filaments"), "0");
}

TEST_F(StoreTest, ARunsChargeIsKeptWithItAcrossAReopen) {
  const RunStart run{"bambu:01S", "0|a|a.3mf@1", "0|a|a.3mf", kNow, {}, {}, {}, 0, 0, {}};
  // Bytes of every value, a zero among them.
  const std::string layers("\x01\x00\xFF\x80table", 9);
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // Nothing is kept for a run the ledger does not hold.
    ASSERT_TRUE(store->Write([&](StoreWriter& w) {
                       return w.KeepCharge({"bambu:01S", "other", "{}", "x", "{}"});
                     })
                    .ok());
    ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(run); }).ok());
    EXPECT_EQ(store->ChargeOf("bambu:01S", run.identity).value_or(std::nullopt),
              (RunCharge{"bambu:01S", run.identity, "", "", ""}));
    ASSERT_TRUE(store
                    ->Write([&](StoreWriter& w) {
                      return w.KeepCharge({"bambu:01S", run.identity, R"({"total":58.4})", layers, R"({"layer":3})"});
                    })
                    .ok());
    // How far it got changes on its own; the figures stay.
    ASSERT_TRUE(store
                    ->Write([&](StoreWriter& w) {
                      return w.KeepCharge({"bambu:01S", run.identity, "", "", R"({"layer":48})"});
                    })
                    .ok());
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ChargeOf("bambu:01S", run.identity).value_or(std::nullopt),
            (RunCharge{"bambu:01S", run.identity, R"({"total":58.4})", layers, R"({"layer":48})"}));
  EXPECT_EQ(store->ChargeOf("bambu:01S", "other").value_or(RunCharge{}), std::nullopt);
  auto kept_rows = [&] {
    return Query("SELECT count(*) FROM run_figures") + Query("SELECT count(*) FROM run_reached");
  };
  EXPECT_EQ(kept_rows(), "11");

  // Only open runs keep one: the end forgets it, and nothing comes after.
  RunStart ended = run;
  ended.outcome = "failed";
  ended.ended = kNow + minutes(30);
  ASSERT_TRUE(store
                  ->Write([&](StoreWriter& w) {
                    Status end = w.EndRun(ended);
                    return end.ok() ? w.KeepCharge({"bambu:01S", run.identity, "{}", "", R"({"layer":49})"}) : end;
                  })
                  .ok());
  EXPECT_EQ(kept_rows(), "00");
  // A start that closes the printer's open run as unknown forgets its charge
  // too, and no other printer's.
  const RunStart second{"bambu:01S", "0|a|a.3mf@2", "0|a|a.3mf", kNow + hours(1), {}, {}, {}, 0, 0, {}};
  const RunStart third{"bambu:01S", "0|a|a.3mf@3", "0|a|a.3mf", kNow + hours(2), {}, {}, {}, 0, 0, {}};
  const RunStart other{"bambu:02S", "0|b|b.3mf@1", "0|b|b.3mf", kNow + hours(1), {}, {}, {}, 0, 0, {}};
  for (const RunStart& r : {second, other}) {
    ASSERT_TRUE(store
                    ->Write([&](StoreWriter& w) {
                      Status started = w.StartRun(r);
                      return started.ok() ? w.KeepCharge({r.printer_key, r.identity, "{}", "t", "{}"}) : started;
                    })
                    .ok());
  }
  EXPECT_EQ(kept_rows(), "22");
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.StartRun(third); }).ok());
  EXPECT_EQ(kept_rows(), "11");
  EXPECT_EQ(store->ChargeOf("bambu:02S", other.identity).value_or(std::nullopt),
            (RunCharge{"bambu:02S", other.identity, "{}", "t", "{}"}));
  // And go with their run.
  ASSERT_TRUE(store->Write([&](StoreWriter& w) { return w.PruneRuns(kNow + hours(3)); }).ok());
  EXPECT_EQ(kept_rows(), "00");
}

TEST_F(StoreTest, ABrokenFileIsMovedAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& path) { ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}").ok()); }},
      {"a damaged page",
       [](const std::string& path) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096);  // the header of a table's page
         const std::string garbage(2048, '\xAB');
         file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetupLog(JoinPath(dir_, "vigla.log"));
    {
      auto store = OpenStore();
      ASSERT_TRUE(store);
      ASSERT_TRUE(store
                      ->Write([](StoreWriter& w) {
                        for (int i = 0; i < 500; ++i) {
                          if (Result<bool> r = w.AddSeenKey("key-" + std::to_string(i), kNow); !r) return r.error();
                        }
                        return Status::Ok();
                      })
                      .ok());
    }
    // Folded into the file, so that the damage is not undone by the -wal.
    {
      Result<Database> db = Database::Open(path_, {});
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->Exec("PRAGMA journal_mode = DELETE").ok());
    }
    c.spoil(path_);
    const std::string before = ReadFile(path_).value_or("");

    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->HasSeenKey("key-1").value_or(true));
    const std::string aside = path_ + ".broken-20250102T030405Z";
    EXPECT_TRUE(ReadFile(aside).value_or("<missing>") == before) << "not the broken file";
    EXPECT_NE(Log().find("Veritabanı bozuk ("), std::string::npos) << Log();
    EXPECT_NE(Log().find(aside + " olarak kenara alındı, yenisi açılıyor"), std::string::npos) << Log();
    // The new one works, and is held like the first.
    EXPECT_TRUE(store->Write([](StoreWriter& w) { return w.AddRecent("x"); }).ok());
    EXPECT_EQ(Store::Open(path_, kNow).error().code(), ErrorCode::kUnavailable);
  }
}

TEST_F(StoreTest, AFolderThatIsNotThereIsAFailureNotACrash) {
  Result<std::unique_ptr<Store>> store = Store::Open(JoinPath(dir_, "missing/vigla.db"), kNow);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code(), ErrorCode::kIo);
}

}  // namespace
}  // namespace vigla
