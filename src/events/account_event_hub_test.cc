#include "events/account_event_hub.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "account/testing/account_test.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "events/legacy_import.h"
#include "events/pending_events.h"
#include "store/database.h"

namespace vigla {
namespace {

using namespace std::chrono;

// The hub that the agent builds, against the Auth emulator and the local
// Firestore emulator, on a fake clock.
class AccountEventHubTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    StartStoreAndSignIn();
  }

  std::unique_ptr<EventHub> NewHub(const std::string& device = "device-A", const std::string& language = "tr") {
    return NewEventHub(*fb_, device, language, paths_, OpenAgentStore(paths_, device, "", clock_.WallNow()).value(),
                       clock_, workers_, {}, publishing_);
  }

  // The store's requests with this method, in the order served.
  std::vector<JsonObject> Requests(const std::string& method) {
    Result<JsonArray> all = store_->Requests();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<JsonObject> out;
    for (const JsonValue& r : all.value_or(JsonArray())) {
      if (TextMember(r.AsObject(), "method") == method) out.push_back(r.AsObject());
    }
    return out;
  }
  std::vector<std::string> Bodies(const std::string& method) {
    std::vector<std::string> out;
    for (const JsonObject& r : Requests(method)) out.push_back(TextMember(r, "body"));
    return out;
  }

  std::string DocumentsPath() const {
    return "/v1/projects/" + auth_->ProjectId() + "/databases/(default)/documents/users/" + uid_;
  }

  // Waits until the publisher sleeps before its next attempt; the wait's length.
  nanoseconds PublisherWait() {
    EXPECT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1; }));
    return clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now();
  }
  // The wait after a first failure: 5 s, shortened by the jitter by up to a fifth.
  static bool IsFirstWait(nanoseconds wait) { return wait > seconds(4) && wait <= seconds(5); }

  // The outbox's events, read beside the hub.
  std::vector<std::string> PendingBodies() {
    std::vector<std::string> out;
    Result<Database> db = Database::Open(paths_.database, {.read_only = true});
    if (!db) return {"<" + db.error().message() + ">"};
    Result<Statement> rows = Statement::Prepare(*db, "SELECT event FROM outbox ORDER BY id");
    if (!rows) return {"<" + rows.error().message() + ">"};
    for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) {
      out.push_back(DecodePendingEvent(rows->Text(0), "device-A").value_or(Event{}).body);
    }
    return out;
  }

  // The live jobs waiting in the database, as "printer user".
  std::vector<std::string> LiveJobRows() {
    std::vector<std::string> out;
    Result<Database> db = Database::Open(paths_.database, {.read_only = true});
    if (!db) return {"<" + db.error().message() + ">"};
    Result<Statement> rows =
        Statement::Prepare(*db, "SELECT printer_id || ' ' || user_id FROM live_jobs ORDER BY printer_id");
    if (!rows) return {"<" + rows.error().message() + ">"};
    for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) out.push_back(rows->Text(0));
    return out;
  }

  int LogLinesWith(const std::string& text) {
    const std::string log = Log();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  WorkerPool workers_{2};
  ProgressMeter publishing_{clock_};
};

Event MakeEvent(std::string type, std::string body) {
  Event event;
  event.type = std::move(type);
  event.printer_id = "printer-1";
  event.printer_name = "Atölye";
  event.body = std::move(body);
  return event;
}

Event FinishedWithJob(std::string body) {
  Event event = MakeEvent("print_finished", std::move(body));
  event.created = UnixTime(1700000000, 120000000);
  event.job = std::make_shared<const JsonObject>(JsonObject{
      {"name", "benchy.3mf"},
      {"remainingMinutes", 0},
      {"finishedAt", UnixTime(1700000000)},
      {"filaments", JsonArray{JsonObject{{"slot", "ext254"}, {"grams", 12.5}}}},
  });
  return event;
}

TEST_F(AccountEventHubTest, EventDocumentsHoldExactlyTheirMembers) {
  {
    auto hub = NewHub("device-A", "tr");
    hub->Emit(FinishedWithJob("benchy.3mf · 12,5 g"));
    hub->Emit(MakeEvent("hms", ""));  // created at intake, no slot, no job
    ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == 2 && PendingBodies().empty(); }));
  }
  {
    // A second agent on the same account, in English.
    auto hub = NewHub("device-B", "en");
    Event spool = MakeEvent("spool_changed", "PLA Basic");
    spool.slot = "4";
    hub->Emit(spool);
    ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == 3 && PendingBodies().empty(); }));
  }

  for (const JsonObject& r : Requests("POST")) EXPECT_EQ(TextMember(r, "path"), DocumentsPath() + "/events");
  EXPECT_EQ(
      Bodies("POST"),
      (std::vector<std::string>{
          R"({"fields":{"body":{"stringValue":"benchy.3mf · 12,5 g"},)"
          R"("createdAt":{"timestampValue":"2023-11-14T22:13:20.12Z"},)"
          R"("job":{"mapValue":{"fields":{"filaments":{"arrayValue":{"values":[{"mapValue":{"fields":{)"
          R"("grams":{"doubleValue":12.5},"slot":{"stringValue":"ext254"}}}}]}},)"
          R"("finishedAt":{"timestampValue":"2023-11-14T22:13:20Z"},"name":{"stringValue":"benchy.3mf"},)"
          R"("remainingMinutes":{"integerValue":"0"}}}},)"
          R"("originDeviceId":{"stringValue":"device-A"},"printerId":{"stringValue":"printer-1"},)"
          R"("printerName":{"stringValue":"Atölye"},"title":{"stringValue":"Baskı bitti — Atölye"},)"
          R"("type":{"stringValue":"print_finished"}}})",
          R"({"fields":{"body":{"stringValue":""},"createdAt":{"timestampValue":"2024-10-04T00:00:00Z"},)"
          R"("originDeviceId":{"stringValue":"device-A"},"printerId":{"stringValue":"printer-1"},)"
          R"("printerName":{"stringValue":"Atölye"},"title":{"stringValue":"Yazıcı uyarısı — Atölye"},)"
          R"("type":{"stringValue":"hms"}}})",
          R"({"fields":{"body":{"stringValue":"PLA Basic"},"createdAt":{"timestampValue":"2024-10-04T00:00:00Z"},)"
          R"("originDeviceId":{"stringValue":"device-B"},"printerId":{"stringValue":"printer-1"},)"
          R"("printerName":{"stringValue":"Atölye"},"slot":{"stringValue":"4"},)"
          R"("title":{"stringValue":"Spool changed — Atölye"},"type":{"stringValue":"spool_changed"}}})",
      }));
  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 3u);
}

TEST_F(AccountEventHubTest, WithoutASessionEventsAreConsumedForGood) {
  fb_->SignOut();
  auto hub = NewHub();
  hub->Emit(MakeEvent("print_error", "while signed out"));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  uid_ = SignInNewUser(*fb_);
  hub->Emit(MakeEvent("print_finished", "after the sign-in"));
  ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == 1 && PendingBodies().empty(); }));
  EXPECT_NE(Bodies("POST")[0].find("after the sign-in"), std::string::npos);
  EXPECT_EQ(hub->Recent().size(), 2u);
  EXPECT_EQ(LogLinesWith("Olay hesaba yazılamadı"), 0);
}

TEST_F(AccountEventHubTest, ALongOutageLosesNoEventAndWritesEachOnceOldestFirst) {
  // Hours of 503s, then of refused connections, on the fake clock, with a
  // restart of the hub in the middle; new events keep coming meanwhile.
  constexpr int kFailures = 60;
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}, {"times", kFailures / 2}}).ok());
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"drop", true}, {"times", kFailures / 2}}).ok());
  auto hub = NewHub();
  int emitted = 0;
  auto emit = [&] { hub->Emit(MakeEvent("print_finished", "event " + std::to_string(emitted++))); };
  for (int i = 0; i < 5; ++i) emit();

  nanoseconds waited{0};
  nanoseconds longest{0};
  for (int round = 0;; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1 || PendingBodies().empty(); }));
    if (clock_.PendingAlarms() == 0) break;
    const nanoseconds wait = clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now();
    ASSERT_GT(wait, nanoseconds(0));
    ASSERT_LE(wait, minutes(5));
    longest = std::max(longest, wait);
    waited += wait;
    if (round < 20) emit();
    if (round == 15) {
      hub.reset();
      // Document ids hold the time of acceptance, which a real clock never
      // repeats across a restart.
      clock_.Advance(seconds(1));
      fb_ = NewClient();
      hub = NewHub();
      ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1; }));
      continue;
    }
    clock_.Advance(wait);
  }
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  EXPECT_GT(waited, hours(3));
  EXPECT_GT(longest, minutes(4)) << "the back-off reaches its cap";

  // Each event once, and the batch that drained them oldest first.
  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(emitted));
  const JsonObject last = Requests("POST").back();
  EXPECT_NE(TextMember(last, "path").find(":batchWrite"), std::string::npos);
  const std::string drained = TextMember(last, "body");
  size_t previous = 0;
  for (int i = 0; i < emitted; ++i) {
    const size_t at = drained.find("\"event " + std::to_string(i) + "\"");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, previous) << i;
    previous = at;
  }
  // One line as each spell starts, one as it ends: the restart began a
  // second spell.
  EXPECT_EQ(LogLinesWith("Olaylar hesaba yazılamıyor (Firestore yazma hatası 503)"), 2);
  EXPECT_EQ(LogLinesWith("Olaylar hesaba yazılamıyor ("), 2);
  EXPECT_EQ(LogLinesWith("Olaylar yeniden hesaba yazılabiliyor: bekleyen " + std::to_string(emitted) + " olay vardı"),
            1);
  EXPECT_EQ(LogLinesWith("bırakıldı"), 0);
}

TEST_F(AccountEventHubTest, TheOutboxTellsWhatWaitsAndWhyUntilAllIsWritten) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}, {"times", 3}}).ok());
  auto hub = NewHub();
  for (int i = 0; i < 3; ++i) hub->Emit(MakeEvent("print_finished", "waiting " + std::to_string(i)));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  clock_.Advance(seconds(61));
  ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == 2 && clock_.PendingAlarms() == 1; }));

  OutboxStatus outage = hub->Outbox();
  EXPECT_EQ(outage.events, 3u);
  EXPECT_EQ(outage.oldest_seconds, 61);
  EXPECT_EQ(outage.last_error, "Firestore yazma hatası 503");
  EXPECT_EQ(outage.dropped, 0u);

  while (!PendingBodies().empty()) {
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1 || PendingBodies().empty(); }));
    if (clock_.PendingAlarms() == 1) clock_.Advance(clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now());
  }
  ASSERT_TRUE(Eventually([&] { return hub->Outbox().events == 0; }));
  OutboxStatus after = hub->Outbox();
  EXPECT_EQ(after.oldest_seconds, 0);
  EXPECT_EQ(after.last_error, "");
  EXPECT_EQ(after.live_jobs, 0u);
  EXPECT_EQ(store_->Documents().value_or(JsonArray()).size(), 3u);
}

TEST_F(AccountEventHubTest, AfterAnOutageABatchSettlesEachWriteOnItsOwn) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  for (int i = 0; i < 4; ++i) hub->Emit(MakeEvent("print_finished", "batched " + std::to_string(i)));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  std::vector<std::string> ids;
  {
    Result<Database> db = Database::Open(paths_.database, {.read_only = true});
    ASSERT_TRUE(db);
    Result<Statement> rows = Statement::Prepare(*db, "SELECT document_id FROM outbox ORDER BY id");
    ASSERT_TRUE(rows);
    for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) ids.push_back(rows->Text(0));
  }
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(store_->AddFault({{"writeCode", 3}, {"documentContains", ids[1]}, {"times", -1}}).ok());
  ASSERT_TRUE(store_->AddFault({{"writeCode", 14}, {"documentContains", ids[2]}}).ok());
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));

  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  std::string all;
  for (const JsonValue& d : *stored) all += ToJson(d).value_or("");
  EXPECT_EQ(stored->size(), 3u);
  for (const char* body : {"batched 0", "batched 2", "batched 3"}) EXPECT_NE(all.find(body), std::string::npos) << body;
  EXPECT_EQ(all.find("batched 1"), std::string::npos);
  EXPECT_EQ(LogLinesWith("), bırakıldı: print_finished — Atölye batched 1\n"), 1);
  EXPECT_EQ(LogLinesWith("bırakıldı"), 1);
}

TEST_F(AccountEventHubTest, EventsThatWaitedSevenDaysAreDroppedCountedAndLoggedOnce) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  for (int i = 0; i < 3; ++i) hub->Emit(MakeEvent("print_finished", "old " + std::to_string(i)));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  clock_.Advance(hours(24 * 7) + seconds(1));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  EXPECT_EQ(hub->Dropped(), 3u);
  EXPECT_EQ(Requests("POST").size(), 1u) << "the ones behind go without an attempt";
  EXPECT_EQ(LogLinesWith("Bekleyen olaylar sınırı aştı (7 günden uzun bekledi)"), 1);

  hub->Emit(MakeEvent("print_finished", "new"));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty() && Requests("POST").size() == 2; }));
  EXPECT_EQ(store_->Documents().value_or(JsonArray()).size(), 1u);
  EXPECT_EQ(hub->Dropped(), 3u);
}

TEST_F(AccountEventHubTest, ARefusedEventIsGivenUpAtOnceAndTheOnesBehindAreWritten) {
  for (int status : {400, 403, 404}) {
    SCOPED_TRACE(status);
    clock_.Advance(seconds(1));  // new document ids for the new hub's events
    ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", status}}).ok());
    auto hub = NewHub();
    const size_t before = store_->Documents().value_or(JsonArray()).size();
    hub->Emit(MakeEvent("print_finished", "refused " + std::to_string(status)));
    hub->Emit(MakeEvent("print_paused", "behind " + std::to_string(status)));
    // Written without the clock moving: no retry wait stands in its way.
    ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
    EXPECT_EQ(clock_.PendingAlarms(), 0u);
    Result<JsonArray> stored = store_->Documents();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), before + 1);
    EXPECT_NE(ToJson(stored->back()).value_or("").find("behind"), std::string::npos);
    EXPECT_EQ(LogLinesWith("Olay hesaba yazılamadı (Firestore yazma hatası " + std::to_string(status) +
                           "), bırakıldı: print_finished — Atölye refused " + std::to_string(status) + "\n"),
              1);
  }
  EXPECT_EQ(LogLinesWith("Olaylar hesaba yazılamıyor"), 0);
}

TEST_F(AccountEventHubTest, WaitingEventsOfAUserWhoSignedOutNeverReachTheNextAccount) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  hub->Emit(MakeEvent("print_finished", "first user 1"));
  hub->Emit(MakeEvent("print_finished", "first user 2"));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  fb_->SignOut();
  const std::string second = SignInNewUser(*fb_);
  hub->Emit(MakeEvent("print_finished", "second user"));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));

  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(ArrayMember(stored->at(0).AsObject(), "path")->at(1).AsText(), second);
  EXPECT_NE(ToJson(stored->at(0)).value_or("").find("second user"), std::string::npos);
  EXPECT_EQ(Requests("POST").size(), 2u);
  EXPECT_EQ(LogLinesWith("Oturumu kapanan hesabın bekleyen olayları ve canlı işleri bırakıldı"), 1);
}

TEST_F(AccountEventHubTest, AnEventThatCannotBeEncodedHoldsNoOtherBack) {
  auto hub = NewHub();
  for (double grams : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Event broken = FinishedWithJob("broken");
    broken.job = std::make_shared<const JsonObject>(
        JsonObject{{"name", "x.3mf"}, {"filaments", JsonArray{JsonObject{{"grams", grams}}}}});
    hub->Emit(broken);
  }
  hub->Emit(MakeEvent("print_finished", "after them"));
  // Written without the clock moving: no retry wait stands in its way.
  ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == 1 && PendingBodies().empty(); }));
  EXPECT_NE(Bodies("POST")[0].find("after them"), std::string::npos);
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  EXPECT_EQ(LogLinesWith("), bırakıldı: print_finished — Atölye broken\n"), 2);
}

TEST_F(AccountEventHubTest, EventsLeftAtAStopArePublishedAfterTheNextStart) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  hub->Emit(FinishedWithJob("first"));
  hub->Emit(MakeEvent("filament_out", "second"));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  hub.reset();  // the stop ends the wait at once

  EXPECT_EQ(PendingBodies(), (std::vector<std::string>{"first", "second"}));
  struct stat st {};
  ASSERT_EQ(::stat(paths_.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string failed_body = Bodies("POST").at(0);

  // The next start: its account client restores the session only later,
  // when the supervisor starts; the events still reach the account, in order.
  // Document ids hold the time of acceptance, which a real clock never
  // repeats across a restart.
  clock_.Advance(seconds(1));
  fb_ = NewClient();
  hub = NewHub();
  hub->Emit(MakeEvent("print_paused", "third"));
  ASSERT_TRUE(
      Eventually([&] { return PendingBodies().empty() && store_->Documents().value_or(JsonArray()).size() == 3; }));
  // The two left go out together, the same documents: kinds and times kept.
  std::vector<JsonObject> posts = Requests("POST");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_NE(TextMember(posts[1], "path").find(":batchWrite"), std::string::npos);
  const std::string batch = TextMember(posts[1], "body");
  const std::string first_fields = failed_body.substr(0, failed_body.size() - 1);  // {"fields":{...}}
  EXPECT_NE(batch.find(first_fields.substr(1)), std::string::npos) << batch;
  EXPECT_LT(batch.find("\"first\""), batch.find("\"second\""));
  EXPECT_EQ(LogLinesWith("Önceki çalışmadan kalan 2 olay hesaba yazılmak üzere sıraya alındı"), 1);
  // The panel's list keeps the earlier run's two events beside the new one,
  // each once.
  EXPECT_EQ(hub->Recent().size(), 3u);
}

TEST_F(AccountEventHubTest, ABacklogFoundAtStartGoesOutInBatchesOldestFirst) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  constexpr int kLeft = 7;
  auto hub = NewHub();
  for (int i = 0; i < kLeft; ++i) hub->Emit(MakeEvent("print_finished", "left " + std::to_string(i)));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  hub.reset();

  fb_ = NewClient();
  hub = NewHub();
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  std::vector<JsonObject> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 2u) << "one request for the whole backlog";
  EXPECT_NE(TextMember(posts[1], "path").find(":batchWrite"), std::string::npos);
  const std::string batch = TextMember(posts[1], "body");
  size_t previous = 0;
  for (int i = 0; i < kLeft; ++i) {
    const size_t at = batch.find("\"left " + std::to_string(i) + "\"");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, previous) << i;
    previous = at;
  }
  EXPECT_EQ(store_->Documents().value_or(JsonArray()).size(), static_cast<size_t>(kLeft));
}

TEST_F(AccountEventHubTest, ABatchRefusedWholeGivesNoEventUp) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  ASSERT_TRUE(store_->AddFault({{"pathContains", ":batchWrite"}, {"status", 400}}).ok());
  auto hub = NewHub();
  for (int i = 0; i < 3; ++i) hub->Emit(MakeEvent("print_finished", "kept " + std::to_string(i)));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  EXPECT_EQ(store_->Documents().value_or(JsonArray()).size(), 3u);
  EXPECT_EQ(LogLinesWith("bırakıldı"), 0);
}

TEST_F(AccountEventHubTest, AnEventIsWrittenOnceWhenItsReplyIsLost) {
  // The store commits the event's document and the reply never arrives (on
  // the hub's first connection to the store, which the HTTP client does not
  // send again by itself).
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"dropAfterCommit", true}}).ok());
  auto hub = NewHub();
  Event event = FinishedWithJob("lost reply");
  event.dedup_key = "bambu:01S|finish|42";
  hub->Emit(event);
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  // A stop during the wait: the event stays pending with its id, and the
  // next start's attempt writes to the same document.
  hub.reset();
  fb_ = NewClient();
  hub = NewHub();
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));

  std::vector<JsonObject> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  const std::string query = TextMember(posts[0], "query");
  EXPECT_EQ(query.substr(0, 11), "documentId=");
  EXPECT_EQ(query.size(), 11u + 64u) << query;
  for (const JsonObject& post : posts) EXPECT_EQ(TextMember(post, "query"), query);
  Result<JsonArray> documents = store_->Documents();
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ(*ArrayMember(documents->at(0).AsObject(), "path"), (JsonArray{"users", uid_, "events", query.substr(11)}));
  // Written, not failed: the next event goes out without a wait.
  hub->Emit(MakeEvent("print_paused", "next"));
  ASSERT_TRUE(Eventually([&] { return Requests("POST").size() == posts.size() + 1 && PendingBodies().empty(); }));
  EXPECT_NE(TextMember(Requests("POST").back(), "query"), query);
}

TEST_F(AccountEventHubTest, EventsLeftAtAStopAreConsumedWhenTheSessionIsGone) {
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  hub->Emit(MakeEvent("print_finished", "first"));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  hub.reset();
  fb_->SignOut();

  fb_ = NewClient();
  hub = NewHub();
  ASSERT_TRUE(Eventually([&] { return PendingBodies().empty(); }));
  EXPECT_EQ(Requests("POST").size(), 1u);
  EXPECT_FALSE(fb_->SignedIn());
}

JsonObject LiveJobObject(int progress) {
  return JsonObject{
      {"name", "benchy.3mf"},
      {"progress", progress},
      {"source", "a monitor's value"},
      {"updatedAt", "a monitor's value"},
      {"filaments", JsonArray{JsonObject{{"slot", "4"}, {"grams", 3.25}}}},
  };
}

TEST_F(AccountEventHubTest, LiveJobIsWrittenWholeWithTheAgentsSourceAndTime) {
  auto hub = NewHub("device-A");
  clock_.Advance(milliseconds(1500));
  hub->UpdateLiveJob("printer-1", LiveJobObject(42));
  ASSERT_TRUE(Eventually([&] { return Requests("PATCH").size() == 1; }));
  std::vector<JsonObject> patches = Requests("PATCH");
  EXPECT_EQ(TextMember(patches[0], "path"), DocumentsPath() + "/liveJobs/printer-1");
  EXPECT_EQ(TextMember(patches[0], "query"), "");
  EXPECT_EQ(TextMember(patches[0], "body"),
            R"({"fields":{"filaments":{"arrayValue":{"values":[{"mapValue":{"fields":{)"
            R"("grams":{"doubleValue":3.25},"slot":{"stringValue":"4"}}}}]}},)"
            R"("name":{"stringValue":"benchy.3mf"},"progress":{"integerValue":"42"},)"
            R"("source":{"stringValue":"device-A"},"updatedAt":{"timestampValue":"2024-10-04T00:00:01.5Z"}}})");
}

TEST_F(AccountEventHubTest, LiveJobsNeedASessionAndAFailedWriteIsRetriedUntilWritten) {
  auto hub = NewHub();
  fb_->SignOut();
  hub->UpdateLiveJob("printer-1", LiveJobObject(1));  // consumed: nobody is signed in
  ASSERT_TRUE(Eventually([&] { return LiveJobRows().empty(); }));
  uid_ = SignInNewUser(*fb_);

  ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 503}}).ok());
  hub->UpdateLiveJob("printer-2", LiveJobObject(2));
  ASSERT_TRUE(Eventually([&] { return LogLinesWith("liveJobs yazılamadı: Firestore yazma hatası 503\n") == 1; }));
  hub->UpdateLiveJob("printer-3", LiveJobObject(3));
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  EXPECT_EQ(LiveJobRows(), (std::vector<std::string>{"printer-2 " + uid_, "printer-3 " + uid_}));
  OutboxStatus outage = hub->Outbox();
  EXPECT_EQ(outage.live_jobs, 2u);
  EXPECT_EQ(outage.last_error, "Firestore yazma hatası 503");
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return Requests("PATCH").size() == 3 && LiveJobRows().empty(); }));
  EXPECT_EQ(hub->Outbox().live_jobs, 0u);
  EXPECT_EQ(hub->Outbox().last_error, "");

  std::vector<JsonObject> patches = Requests("PATCH");
  EXPECT_EQ(TextMember(patches[0], "path"), DocumentsPath() + "/liveJobs/printer-2");
  EXPECT_EQ(TextMember(patches[1], "path"), DocumentsPath() + "/liveJobs/printer-2");
  EXPECT_EQ(TextMember(patches[2], "path"), DocumentsPath() + "/liveJobs/printer-3");
  EXPECT_EQ(LogLinesWith("liveJobs yazılamadı"), 1);
  EXPECT_EQ(LogLinesWith("liveJobs yeniden yazılıyor (1 yazma yazılamamıştı)\n"), 1);
}

TEST_F(AccountEventHubTest, ALiveJobLeftInAnOutageIsWrittenAfterARestartAsItCame) {
  ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 503}, {"times", 2}}).ok());
  auto hub = NewHub();
  clock_.Advance(milliseconds(1500));
  hub->UpdateLiveJob("printer-1", LiveJobObject(1));
  hub->UpdateLiveJob("printer-1", LiveJobObject(2));  // the job's end, say
  ASSERT_TRUE(IsFirstWait(PublisherWait()));
  ASSERT_TRUE(Eventually([&] { return LiveJobRows() == std::vector<std::string>{"printer-1 " + uid_}; }));
  hub.reset();

  // The next start: the session comes back only when the writer asks for
  // a token; the outage still lasts for one more attempt.
  clock_.Advance(minutes(3));
  fb_ = NewClient();
  hub = NewHub();
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1 && Requests("PATCH").size() >= 2; }));
  EXPECT_EQ(hub->Outbox().live_jobs, 1u);
  clock_.Advance(clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now());
  ASSERT_TRUE(Eventually([&] { return LiveJobRows().empty(); }));

  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(*ArrayMember(stored->at(0).AsObject(), "path"), (JsonArray{"users", uid_, "liveJobs", "printer-1"}));
  const JsonObject& fields = *ObjectMember(stored->at(0).AsObject(), "fields");
  EXPECT_EQ(*Member(fields, "progress"), JsonValue(JsonObject{{"integerValue", "2"}}));
  // When the snapshot came, not when it was written.
  EXPECT_EQ(*Member(fields, "updatedAt"), JsonValue(JsonObject{{"timestampValue", "2024-10-04T00:00:01.500Z"}}));
  EXPECT_EQ(*Member(fields, "source"), JsonValue(JsonObject{{"stringValue", "device-A"}}));
}

TEST_F(AccountEventHubTest, AWaitingLiveJobOfAUserWhoSignedOutNeverReachesTheNextAccount) {
  ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 503}}).ok());
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  auto hub = NewHub();
  hub->UpdateLiveJob("printer-1", LiveJobObject(1));
  hub->Emit(MakeEvent("print_finished", "first user"));
  // The writer and the publisher both wait to try again.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 2; }));
  fb_->SignOut();
  const std::string second = SignInNewUser(*fb_);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return LiveJobRows().empty() && PendingBodies().empty(); }));
  EXPECT_EQ(LogLinesWith("Oturumu kapanan hesabın bekleyen olayları ve canlı işleri bırakıldı"), 1);
  EXPECT_EQ(Requests("PATCH").size(), 1u);

  hub->UpdateLiveJob("printer-2", LiveJobObject(2));
  ASSERT_TRUE(Eventually([&] { return Requests("PATCH").size() == 2 && LiveJobRows().empty(); }));
  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(*ArrayMember(stored->at(0).AsObject(), "path"), (JsonArray{"users", second, "liveJobs", "printer-2"}));
}

TEST_F(AccountEventHubTest, ASixHourOutageOfAFarmLosesNothingAcrossARestart) {
  // A farm's events and live jobs through six hours on the fake clock: 503s
  // for every write, then refused connections, with a restart of the hub
  // (on the same database) in between.
  constexpr int kPrinters = 100;
  constexpr int kRounds = 20;  // 2,000 events
  WorkerPool files(1);
  auto new_hub = [&] {
    return NewEventHub(*fb_, "device-A", "tr", paths_, OpenAgentStore(paths_, "device-A", "", clock_.WallNow()).value(),
                       clock_, workers_, files.Executor(), publishing_);
  };
  ASSERT_TRUE(store_->AddFault({{"status", 503}, {"times", -1}}).ok());
  auto hub = new_hub();
  // Moves the clock from one wait to the next, once the publisher and the
  // live-job writer both wait, until `span` has passed.
  auto pass = [&](nanoseconds span) {
    const SteadyTime end = clock_.Now() + span;
    while (clock_.Now() < end) {
      ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() >= 2; }));
      clock_.Advance(std::min(clock_.NextAlarm().value_or(end), end) - clock_.Now());
    }
  };
  int emitted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int p = 0; p < kPrinters; ++p) {
      Event event = MakeEvent("print_finished", "event " + std::to_string(emitted++));
      event.printer_id = "printer-" + std::to_string(p);
      hub->Emit(std::move(event));
      hub->UpdateLiveJob("printer-" + std::to_string(p), LiveJobObject(round * 1000 + p));
    }
    if (round == kRounds / 2) {
      ASSERT_TRUE(Eventually([&] { return PendingBodies().size() == static_cast<size_t>(emitted); }));
      hub.reset();
      ASSERT_TRUE(store_->ClearFaults().ok());
      ASSERT_TRUE(store_->AddFault({{"drop", true}, {"times", -1}}).ok());
      clock_.Advance(seconds(1));
      fb_ = NewClient();
      hub = new_hub();
    }
    ASSERT_NO_FATAL_FAILURE(pass(minutes(18)));
  }
  ASSERT_TRUE(Eventually([&] { return PendingBodies().size() == static_cast<size_t>(emitted); }));
  EXPECT_TRUE(store_->Documents().value_or(JsonArray()).empty());

  ASSERT_TRUE(store_->ClearFaults().ok());
  auto drained = [&] { return PendingBodies().empty() && LiveJobRows().empty(); };
  while (!drained()) {
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() > 0 || drained(); }));
    if (clock_.PendingAlarms() > 0) clock_.Advance(clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now());
  }

  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  std::set<std::string> bodies;
  std::map<std::string, JsonValue> live_jobs;
  for (const JsonValue& d : *stored) {
    const JsonArray& path = *ArrayMember(d.AsObject(), "path");
    const JsonObject& fields = *ObjectMember(d.AsObject(), "fields");
    if (path.at(2).AsText() == "events") {
      EXPECT_TRUE(bodies.insert(TextMember(*ObjectMember(fields, "body"), "stringValue")).second);
    } else {
      live_jobs.emplace(path.at(3).AsText(), *Member(fields, "progress"));
    }
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(emitted)) << "each event once";
  ASSERT_EQ(live_jobs.size(), static_cast<size_t>(kPrinters));
  for (int p = 0; p < kPrinters; ++p) {
    EXPECT_EQ(live_jobs["printer-" + std::to_string(p)],
              JsonValue(JsonObject{{"integerValue", std::to_string((kRounds - 1) * 1000 + p)}}))
        << p << " " << ToJson(live_jobs["printer-" + std::to_string(p)]).value_or("");
  }
  // A few lines, not one per write: one as each spell starts (the restart
  // began a second), one as it ends.
  EXPECT_LE(LogLinesWith("Olaylar hesaba yazılamıyor"), 2);
  EXPECT_EQ(LogLinesWith("Olaylar yeniden hesaba yazılabiliyor"), 1);
  EXPECT_LE(LogLinesWith("liveJobs yazılamadı"), 2);
  EXPECT_EQ(LogLinesWith("liveJobs yeniden yazılıyor"), 1);
  EXPECT_EQ(LogLinesWith("bırakıldı"), 0);
}

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

TEST_F(AccountEventHubTest, ABurstFromAFarmUsesThePoolAndKeepsTheNewestSnapshotPerPrinter) {
  WorkerPool one_worker(1);
  auto hub = NewEventHub(*fb_, "device-A", "tr", paths_, Store::Open(paths_.database, clock_.WallNow()).value(), clock_,
                         one_worker, {}, publishing_);
  std::latch release(1);
  one_worker.Post([&] { release.wait(); });  // holds the pool while the burst comes in

  const size_t threads = ThreadCount();
  constexpr int kPrinters = 1000;
  for (int round = 0; round < 3; ++round) {
    for (int p = 0; p < kPrinters; ++p)
      hub->UpdateLiveJob("printer-" + std::to_string(p), LiveJobObject(round * 1000 + p));
  }
  EXPECT_EQ(ThreadCount(), threads);
  release.count_down();

  // Some get written, oldest printer first; the hub drops the rest when it goes.
  ASSERT_TRUE(Eventually([&] { return Requests("PATCH").size() >= 40; }));
  hub.reset();
  const size_t patches = Requests("PATCH").size();
  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), patches);  // no printer written twice
  for (const JsonValue& d : *stored) {
    const std::string id = ArrayMember(d.AsObject(), "path")->back().AsText();
    const int p = std::stoi(id.substr(std::string("printer-").size()));
    EXPECT_LT(p, static_cast<int>(patches)) << id;
    const JsonObject& fields = *ObjectMember(d.AsObject(), "fields");
    EXPECT_EQ(*Member(fields, "progress"), JsonValue(JsonObject{{"integerValue", std::to_string(2000 + p)}})) << id;
  }
}

}  // namespace
}  // namespace vigla
