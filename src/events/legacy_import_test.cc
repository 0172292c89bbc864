#include "events/legacy_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "events/filament_days.h"
#include "events/pending_events.h"
#include "events/recent_events.h"
#include "events/seen_keys.h"
#include "store/database.h"

namespace vigla {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const std::string kFolder = std::string(VIGLA_TESTDATA_DIR) + "/data_dir_0.4.0";
const char* const kFiles[] = {"seen_events.json",
                              "pending_events.json",
                              "recent_events.json",
                              "filament_days.json",
                              "bambu_jobs/bambu%3A01S00C123456.json",
                              "bambu_jobs/bambu%3A01P%2F0%20A.json"};

// A data directory as agent 0.4.0 left it, started by this agent.
class LegacyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kFolder, dir_, fs::copy_options::recursive);
    SetupLog(paths_.log);
  }

  std::string Original(const std::string& name) { return ReadFile(JoinPath(kFolder, name)).value_or("<missing>"); }
  std::string Log() { return ReadFile(paths_.log).value_or(""); }

  std::unique_ptr<Store> Import() {
    Result<std::unique_ptr<Store>> store = OpenAgentStore(paths_, "watcher-0123456789ab", "uid-1", clock_.WallNow());
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return std::move(store).value_or(nullptr);
  }

  TempDir temp_;
  const std::string dir_ = temp_.File("data");
  const DataPaths paths_{dir_};
  FakeClock clock_{WallTime(seconds(1799280000))};  // 2027-01-05T00:00:00Z, within a week of the files
};

TEST_F(LegacyImportTest, EverythingComesOverOnceAndTheFilesGo) {
  const SeenKeys seen = DecodeSeenKeys(Original("seen_events.json"));
  const std::vector<Event> pending = DecodePendingEvents(Original("pending_events.json"), "");
  const std::vector<Event> recent = DecodeRecentEvents(Original("recent_events.json"));
  const std::vector<FilamentDay> days = DecodeFilamentDays(Original("filament_days.json"));
  ASSERT_EQ(seen.size(), 5u);
  ASSERT_EQ(pending.size(), 3u);
  ASSERT_EQ(recent.size(), 5u);
  ASSERT_EQ(days.size(), 2u);

  std::unique_ptr<Store> store = Import();
  ASSERT_TRUE(store);
  for (const char* file : kFiles) EXPECT_FALSE(fs::exists(JoinPath(dir_, file))) << file;
  EXPECT_FALSE(fs::exists(paths_.job_starts));
  EXPECT_NE(Log().find("Eski durum dosyaları veritabanına aktarıldı: 3 bekleyen olay, 5 görülmüş anahtar, 5 son olay, "
                       "2 gün, 2 iş başlangıcı"),
            std::string::npos)
      << Log();

  // The same events wait, with their document ids, for the account that
  // was signed in; the same keys are seen with the times they had.
  Result<std::vector<OutboxRow>> outbox = store->Outbox();
  ASSERT_TRUE(outbox.has_value());
  ASSERT_EQ(outbox->size(), pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ((*outbox)[i].document_id, pending[i].document_id);
    EXPECT_EQ((*outbox)[i].user_id, "uid-1");
    std::optional<Event> event = DecodePendingEvent((*outbox)[i].event, "");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->body, pending[i].body);
    EXPECT_EQ(event->created, pending[i].created);
    ASSERT_EQ(static_cast<bool>(event->job), static_cast<bool>(pending[i].job));
    if (event->job) EXPECT_EQ(*event->job, *pending[i].job);
  }
  Result<Database> db = Database::Open(paths_.database, {.read_only = true});
  ASSERT_TRUE(db.has_value());
  Result<Statement> keys = Statement::Prepare(*db, "SELECT key, accepted FROM seen_keys");
  ASSERT_TRUE(keys.has_value());
  SeenKeys stored;
  for (Result<bool> row = keys->Step(); row && *row; row = keys->Step()) {
    stored.emplace(keys->Text(0), FromStoredTime(keys->Int(1)));
  }
  EXPECT_EQ(stored, seen);
  // The job starts, under the printers' keys the file names encoded.
  EXPECT_EQ(store->LastRun("bambu:01S00C123456").value_or(std::nullopt).value_or(RunStart{}).job_key,
            "0|vase|vase.gcode.3mf");
  EXPECT_EQ(store->LastRun("bambu:01P/0 A").value_or(std::nullopt).value_or(RunStart{}).job_key,
            "702383065|Plate 1|/data/Metadata/plate_1.gcode");

  // The hub over it: the same recent events and chart, the same keys
  // refused, the waiting events published first.
  std::mutex mu;
  std::vector<Event> published;
  EventHub hub(
      std::move(store), clock_,
      [&](const Event& e, std::stop_token) {
        std::lock_guard lock(mu);
        published.push_back(e);
      },
      EventHubOptions{.device_id = "watcher-0123456789ab"});
  std::vector<Event> shown = hub.Recent();
  ASSERT_EQ(shown.size(), recent.size());
  for (size_t i = 0; i < recent.size(); ++i) {
    EXPECT_EQ(shown[i].body, recent[i].body);
    EXPECT_EQ(shown[i].created, recent[i].created);
    EXPECT_EQ(shown[i].Title("tr"), recent[i].Title("tr"));
  }
  EXPECT_EQ(hub.FilamentByDay(), days);
  for (const auto& [key, accepted] : seen) {
    Event again;
    again.type = "print_finished";
    again.dedup_key = key;
    hub.Emit(again);
  }
  EXPECT_EQ(hub.Recent().size(), recent.size());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return published.size() >= pending.size();
  }));
  hub.Stop();
  ASSERT_EQ(published.size(), pending.size());
  for (size_t i = 0; i < pending.size(); ++i) EXPECT_EQ(published[i].document_id, pending[i].document_id);
}

TEST_F(LegacyImportTest, ASecondStartImportsNothingAgain) {
  ASSERT_TRUE(Import());
  // A file that comes back (a backup put back by hand) is imported once
  // more, without doubling what is there.
  ASSERT_TRUE(WriteFileAtomic(paths_.pending, Original("pending_events.json")).ok());
  std::unique_ptr<Store> store = Import();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Outbox().value_or(std::vector<OutboxRow>{}).size(), 3u);
  store.reset();
  store = Import();
  EXPECT_EQ(store->Outbox().value_or(std::vector<OutboxRow>{}).size(), 3u);
}

TEST_F(LegacyImportTest, AFileThatDoesNotParseIsKeptAsBrokenAndTheRestComesOver) {
  struct Case {
    std::string file;
    std::string text;
  };
  const std::string torn_start =
      R"({"check":"0000000000000000","jobKey":"0|vase|vase.gcode.3mf","start":"2027-01-04T06:05:00Z"})";
  const Case cases[] = {
      {"seen_events.json", R"({"bambu:01S00C123456|failed|702383065":"2027-01-04T07:0)"},
      {"pending_events.json", R"([{"body":"a.gcode · 30 g","created")"},
      {"recent_events.json", R"({"not":"a list"})"},
      {"filament_days.json", ""},
      {"bambu_jobs/bambu%3A01S00C123456.json", torn_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir_);
    fs::copy(kFolder, dir_, fs::copy_options::recursive);
    SetupLog(paths_.log);
    ASSERT_TRUE(WriteFileAtomic(JoinPath(dir_, c.file), c.text).ok());

    std::unique_ptr<Store> store = Import();
    ASSERT_TRUE(store);
    const std::string broken = JoinPath(dir_, c.file + ".broken");
    EXPECT_EQ(ReadFile(broken).value_or("<missing>"), c.text);
    EXPECT_NE(Log().find("Eski durum dosyası okunamadı, " + broken + " olarak bırakıldı"), std::string::npos) << Log();
    for (const char* file : kFiles) EXPECT_FALSE(fs::exists(JoinPath(dir_, file))) << file;
    // The others came over.
    const size_t pending = c.file == "pending_events.json" ? 0 : 3;
    EXPECT_EQ(store->Outbox().value_or(std::vector<OutboxRow>{}).size(), pending);
    EXPECT_EQ(store->HasSeenKey("bambu:01S00C123456|failed|702383065").value_or(false), c.file != "seen_events.json");
    EXPECT_EQ(store->RecentEvents(50).value_or(std::vector<std::string>{}).size(),
              c.file == "recent_events.json" ? 0u : 5u);
    EXPECT_EQ(store->FilamentDays().value_or(std::vector<std::pair<std::string, double>>{}).size(),
              c.file == "filament_days.json" ? 0u : 2u);
    EXPECT_EQ(store->LastRun("bambu:01S00C123456").value_or(std::nullopt).has_value(),
              c.file.find("bambu_jobs/") == std::string::npos);
    EXPECT_TRUE(store->LastRun("bambu:01P/0 A").value_or(std::nullopt).has_value());
  }
}

}  // namespace
}  // namespace vigla
