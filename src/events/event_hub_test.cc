#include "events/event_hub.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "events/pending_events.h"
#include "events/seen_keys.h"
#include "store/database.h"

namespace vigla {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Collects what the publishing thread hands over.
class Published {
 public:
  // Runs on the hub's publishing thread while the test thread waits or reads, hence the lock. The
  // event is copied, so it stays readable after the hub is done with it.
  void Add(const Event& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until `count` events arrived; false if that takes absurdly long.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    // The condition is checked before the first wait, so events that came before the call count
    // too. More than `count` events also satisfy it; a test that needs the exact number compares
    // Events() afterwards.
    return changed_.wait_for(lock, seconds(30), [&] { return events_.size() >= count; });
  }
  // Returns a copy, so that the caller can look through it without the lock while more events
  // arrive.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class EventHubTest : public ::testing::Test {
 protected:
  void SetUp() override { SetupLog(JoinPath(dir_, "vigla.log")); }

  std::unique_ptr<Store> OpenStore() { return Store::Open(database_, clock_.WallNow()).value(); }

  std::unique_ptr<EventHub> NewHub() {
    return std::make_unique<EventHub>(OpenStore(), clock_,
                                      [this](const Event& e, std::stop_token) { published_.Add(e); });
  }

  // A hub whose publisher holds every event until the hub stops, as a
  // long outage of the account would.
  std::unique_ptr<EventHub> NewStuckHub(asio::any_io_executor writes = {}) {
    return std::make_unique<EventHub>(
        OpenStore(), clock_,
        [](const Event&, PublishTurn& turn) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait(lock, turn.Stop(), [] { return false; });
          turn.KeepForNextStart();
        },
        EventHubOptions{.writes = std::move(writes)});
  }

  void RemoveDatabase() {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_ + suffix);
  }

  // What the database holds, read beside the hub as a person would.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    Result<Database> db = Database::Open(database_, {.read_only = true});
    if (!db) return {"<" + db.error().message() + ">"};
    Result<Statement> rows = Statement::Prepare(*db, sql);
    if (!rows) return {"<" + rows.error().message() + ">"};
    for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) out.push_back(rows->Text(0));
    return out;
  }
  std::vector<std::string> PendingBodies() {
    std::vector<std::string> out;
    for (const std::string& text : Column("SELECT event FROM outbox ORDER BY id")) {
      out.push_back(DecodePendingEvent(text, "").value_or(Event{}).body);
    }
    return out;
  }
  SeenKeys StoredKeys() {
    SeenKeys keys;
    Result<Database> db = Database::Open(database_, {.read_only = true});
    if (!db) return keys;
    Result<Statement> rows = Statement::Prepare(*db, "SELECT key, accepted FROM seen_keys");
    if (!rows) return keys;
    for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) {
      keys.emplace(rows->Text(0), FromStoredTime(rows->Int(1)));
    }
    return keys;
  }

  // Gives a marker text for a file that cannot be read, so that a failed comparison shows this
  // instead of an empty string.
  std::string ReadText(const std::string& path) { return ReadFile(path).value_or(std::string("<missing>")); }

  // Counts occurrences, not lines. Callers that mean the end of a line put "\n" in the text, so
  // that a body is not also matched as the start of a longer one.
  int LogLinesWith(const std::string& text) {
    std::string log = ReadText(JoinPath(dir_, "vigla.log"));
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  TempDir temp_;
  const std::string dir_ = temp_.Path();
  const std::string database_ = JoinPath(dir_, "vigla.db");
  FakeClock clock_;  // starts at 2024-10-04T00:00:00Z
  Published published_;
};

// Leaves `created` at the zero time, so the hub sets it on intake, and has no job, so it adds no
// grams. An empty key makes an event that is never refused as a repeat.
Event Finished(std::string key, std::string body = "benchy.gcode · 12 g") {
  Event event;
  event.type = "print_finished";
  event.printer_id = "p1";
  event.printer_name = "Atölye";
  event.body = std::move(body);
  event.dedup_key = std::move(key);
  return event;
}

std::vector<std::string> Bodies(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.body);
  return out;
}

TEST_F(EventHubTest, RepeatedKeyIsDroppedWithoutATrace) {
  auto hub = NewHub();
  hub->Emit(Finished("bambu:01S|finish|7", "first"));
  hub->Emit(Finished("bambu:01S|finish|7", "again"));
  hub->Emit(Finished("", "no key"));
  hub->Emit(Finished("", "no key"));
  // Four events go in and three come out: the second has the first one's key, while the two
  // without a key both pass.
  ASSERT_TRUE(published_.WaitFor(3));
  hub->Stop();

  // Recent lists the newest first, whereas the publisher receives the events in the order they
  // were accepted.
  EXPECT_EQ(Bodies(hub->Recent()), (std::vector<std::string>{"no key", "no key", "first"}));
  EXPECT_EQ(Bodies(published_.Events()), (std::vector<std::string>{"first", "no key", "no key"}));
  EXPECT_EQ(LogLinesWith("Olay: print_finished — Atölye first\n"), 1);
  EXPECT_EQ(LogLinesWith("again"), 0);
  EXPECT_EQ(LogLinesWith("Olay: print_finished — Atölye no key\n"), 2);
}

TEST_F(EventHubTest, KeysAreRefusedAcrossARestartForSevenDays) {
  struct Case {
    const char* name;
    nanoseconds restart_after;
    bool accepted;
  };
  const Case cases[] = {
      {"within a day", hours(1), false},
      {"six days later", hours(24 * 6), false},
      {"exactly seven days later", hours(24 * 7), false},
      {"eight days later", hours(24 * 8), true},
  };
  // Also across the end of a 32-bit time_t, 2038-01-19T03:14:08Z.
  const WallTime starts[] = {FakeClock().WallNow(), WallTime(seconds(int64_t{1} << 31) - hours(24 * 3))};
  for (const WallTime start : starts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + FormatRfc3339(start));
      RemoveDatabase();
      FakeClock clock(start);
      auto publish = [](const Event&, std::stop_token) {};
      {
        EventHub hub(Store::Open(database_, clock.WallNow()).value(), clock, publish);
        // The key's age counts from intake, not from when the event happened.
        Event old = Finished("creality:10.0.0.7|finish|a.gcode|42");
        old.created = clock.WallNow() - hours(24 * 30);
        hub.Emit(old);
      }
      clock.Advance(c.restart_after);
      EventHub hub(Store::Open(database_, clock.WallNow()).value(), clock, publish);
      hub.Emit(Finished("creality:10.0.0.7|finish|a.gcode|42"));
      // The earlier run's event, and this one if it was accepted.
      EXPECT_EQ(hub.Recent().size(), c.accepted ? 2u : 1u);
    }
  }
}

TEST_F(EventHubTest, KeysAreForgottenAfterSevenDaysWithoutARestart) {
  auto hub = NewHub();
  hub->Emit(Finished("a", "first"));
  clock_.Advance(hours(24 * 7));
  hub->Emit(Finished("a", "seven days later"));
  clock_.Advance(hours(1));
  hub->Emit(Finished("b", "another key"));
  EXPECT_EQ(StoredKeys(), (SeenKeys{{"b", clock_.WallNow()}}));
  hub->Emit(Finished("a", "a week and an hour later"));
  EXPECT_EQ(Bodies(hub->Recent()), (std::vector<std::string>{"a week and an hour later", "another key", "first"}));
}

TEST_F(EventHubTest, DatabaseAfterEmitsAndPrunesHoldsExactlyTheKeysOfTheLastWeek) {
  const WallTime start = clock_.WallNow();
  const std::string first = "bambu:01S|finish|1";
  const std::string odd = "creality:10.0.0.7|finish|Ö \"a\"\\b.gcode|2";
  auto hub = NewHub();
  hub->Emit(Finished(first));
  clock_.Advance(hours(30) + milliseconds(250));
  hub->Emit(Finished(odd));
  hub->Emit(Finished(first));
  // A week after the first key it is pruned; an hour on, the next prune
  // keeps the key accepted thirty hours in.
  clock_.Advance(hours(24 * 6));
  hub->Emit(Finished("bambu:01S|swap|3"));
  clock_.Advance(hours(1));
  hub->Emit(Finished("bambu:01S|finish|4"));
  const WallTime second = start + hours(30) + milliseconds(250);
  EXPECT_EQ(StoredKeys(), (SeenKeys{{odd, second},
                                    {"bambu:01S|swap|3", second + hours(24 * 6)},
                                    {"bambu:01S|finish|4", second + hours(24 * 6 + 1)}}));
  hub->Emit(Finished(first, "first again"));
  EXPECT_EQ(hub->Recent().front().body, "first again");
}

TEST_F(EventHubTest, EveryEmitReturnsWithItsKeyOnDiskAlsoWhenEmitsRace) {
  auto hub = NewHub();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> missing{0};
  {
    std::vector<std::jthread> printers;
    for (int t = 0; t < kThreads; ++t) {
      printers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string key = "p" + std::to_string(t) + "|finish|" + std::to_string(i);
          hub->Emit(Finished(key));
          if (!StoredKeys().contains(key)) ++missing;
        }
      });
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(StoredKeys().size(), size_t{kThreads * kEach});
}

// The agent's hub writes its database on a pool, so that a slow disk never
// holds up a printer's messages: events that come while that pool is busy
// are all written once it is free, and Stop writes what is still waiting,
// after which the pool's late write finds the hub gone.
TEST_F(EventHubTest, WritesOnAPoolCatchUpAfterABurstAndAtStop) {
  WorkerPool files(1);
  auto hold = [&files] {
    auto held = std::make_shared<std::promise<void>>();
    files.Post([released = held->get_future().share()] { released.wait(); });
    return held;
  };
  auto hub = NewStuckHub(files.Executor());

  std::shared_ptr<std::promise<void>> held = hold();
  for (const char* key : {"a", "b", "c"}) hub->Emit(Finished(key, key));
  // Accepted means committed: nothing shows before the write.
  EXPECT_TRUE(hub->Recent().empty());
  held->set_value();
  EXPECT_TRUE(Eventually([&] { return PendingBodies() == std::vector<std::string>{"a", "b", "c"}; }));
  EXPECT_EQ(StoredKeys().size(), 3u);
  EXPECT_EQ(Bodies(hub->Recent()), (std::vector<std::string>{"c", "b", "a"}));

  held = hold();
  for (const char* key : {"d", "e"}) hub->Emit(Finished(key, key));
  hub.reset();
  EXPECT_EQ(PendingBodies(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(StoredKeys().size(), 5u);
  held->set_value();
  files.Join();
}

TEST_F(EventHubTest, WithoutADatabaseKeysAreStillRefusedUntilARestart) {
  auto publish = [](const Event&, std::stop_token) {};
  {
    EventHub hub(nullptr, clock_, publish);
    hub.Emit(Finished("k"));
    hub.Emit(Finished("k"));
    EXPECT_EQ(hub.Recent().size(), 1u);
  }
  EventHub hub(nullptr, clock_, publish);
  hub.Emit(Finished("k"));
  EXPECT_EQ(hub.Recent().size(), 1u);
}

TEST_F(EventHubTest, KeyThatIsNotUtf8IsRecognisedAfterARestart) {
  // The temporary hub is destroyed at the end of this statement, so the first run is over before
  // the next hub loads the file. Emit turns the key into valid UTF-8 before it compares; the raw
  // bytes would not match what the file gives back.
  NewHub()->Emit(Finished("creality:x|finish|\xFF\xFE.gcode|1"));
  auto hub = NewHub();
  hub->Emit(Finished("creality:x|finish|\xFF\xFE.gcode|1"));
  EXPECT_EQ(hub->Recent().size(), 1u);  // the earlier run's only
}

TEST_F(EventHubTest, RecentHoldsTheFiftyNewestFirst) {
  auto hub = NewHub();
  for (int i = 1; i <= 51; ++i) hub->Emit(Finished("", std::to_string(i)));
  std::vector<Event> recent = hub->Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().body, "51");
  EXPECT_EQ(recent.back().body, "2");
}

TEST_F(EventHubTest, RecentEventsSurviveARestartWithoutTheirJobs) {
  auto hub = NewHub();
  for (int i = 1; i <= 51; ++i) {
    Event event = Finished("", std::to_string(i));
    event.job = std::make_shared<const JsonObject>(JsonObject{{"name", "benchy.gcode"}});
    hub->Emit(std::move(event));
    clock_.Advance(seconds(1));
  }
  const std::vector<Event> before = hub->Recent();
  hub.reset();
  for (const std::string& text : Column("SELECT event FROM recent_events")) {
    EXPECT_EQ(text.find("benchy.gcode\""), std::string::npos) << "a job was kept: " << text;
  }

  hub = NewHub();
  std::vector<Event> after = hub->Recent();
  ASSERT_EQ(after.size(), 50u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].body, before[i].body);
    EXPECT_EQ(after[i].created, before[i].created);
    EXPECT_EQ(after[i].Title("tr"), before[i].Title("tr"));
    EXPECT_EQ(after[i].printer_id, "p1");
    EXPECT_FALSE(after[i].from_earlier_run);
  }
  // The list goes on from there.
  hub->Emit(Finished("", "52"));
  after = hub->Recent();
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after.front().body, "52");
  EXPECT_EQ(after.back().body, "3");
}

TEST_F(EventHubTest, GramsOfEndedJobsAddUpPerLocalDayAcrossARestart) {
  // In this notation the sign is reversed: "TRT-3" is three hours ahead of UTC. The clock's start
  // at midnight UTC is therefore 03:00 local time.
  ScopedTimeZone tz("TRT-3");
  auto with_job = [](Event event, JsonObject job) {
    event.job = std::make_shared<const JsonObject>(std::move(job));
    return event;
  };
  auto hub = NewHub();
  // 03:00 local time of 2024-10-04.
  hub->Emit(with_job(Finished("a|finish|1"), {{"usedGrams", 10.0}}));
  hub->Emit(with_job(Finished("a|finish|1"), {{"usedGrams", 10.0}}));  // seen: counts once
  clock_.Advance(hours(20) + minutes(59));
  // It is 23:59 local time, still the first day. With no grams used the estimate counts instead,
  // so the day holds 10 + 4.5 = 14.5.
  hub->Emit(with_job(Finished("b|finish|2"), {{"usedGrams", 0.0}, {"estimatedGrams", 4.5}}));
  // 01:00 local time of the next day, still 2024-10-04 in UTC.
  clock_.Advance(hours(1) + minutes(1));
  Event failed = with_job(Finished("c|failed|3"), {{"usedGrams", 2.25}});
  failed.type = std::string(kPrintError);
  hub->Emit(failed);
  hub->Emit(Finished("d|finish|4"));  // no job: nothing to count
  // The print that failed counts as well. These sums are exact in binary floating point, so
  // comparing them for equality works.
  const std::vector<FilamentDay> want = {{"2024-10-04", 14.5}, {"2024-10-05", 2.25}};
  EXPECT_EQ(hub->FilamentByDay(), want);

  hub.reset();
  hub = NewHub();
  EXPECT_EQ(hub->FilamentByDay(), want);
  hub->Emit(with_job(Finished("e|finish|5"), {{"usedGrams", 1.0}}));
  EXPECT_EQ(hub->FilamentByDay(), (std::vector<FilamentDay>{{"2024-10-04", 14.5}, {"2024-10-05", 3.25}}));
}

TEST_F(EventHubTest, CreatedIsKeptOrSetToIntake) {
  auto hub = NewHub();
  Event dated = Finished("", "dated");
  dated.created = clock_.WallNow() - minutes(5);
  hub->Emit(dated);
  clock_.Advance(seconds(3));
  hub->Emit(Finished("", "undated"));
  std::vector<Event> recent = hub->Recent();
  ASSERT_EQ(recent.size(), 2u);
  // The undated event was accepted last and comes first, with the time of its intake. The dated
  // one keeps five minutes before the start, which is three seconds further back from the present
  // clock.
  EXPECT_EQ(recent[0].created, clock_.WallNow());
  EXPECT_EQ(recent[1].created, clock_.WallNow() - seconds(3) - minutes(5));
}

TEST_F(EventHubTest, TheOutboxCountsWhatWaitsAndMasksSecretsInItsReason) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX2hlcmU";
  std::string reason;
  EventHub hub(
      OpenStore(), clock_,
      [](const Event&, PublishTurn& turn) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, turn.Stop(), [] { return false; });
        turn.KeepForNextStart();
      },
      EventHubOptions{.delivery = [&] { return DeliveryState{.live_jobs = 2, .last_error = reason}; }});
  OutboxStatus empty = hub.Outbox();
  EXPECT_EQ(empty.events, 0u);
  EXPECT_EQ(empty.oldest_seconds, 0);
  EXPECT_EQ(empty.last_error, "");

  hub.Emit(Finished("", "first"));
  clock_.Advance(seconds(30));
  hub.Emit(Finished("", "second"));
  clock_.Advance(seconds(45));
  // A proxy's reply that carried the session's secrets back.
  reason = "yanıt: {\"idToken\":\"" + jwt + "\",\"password\":\"gizli şifre\"} refresh_token=AMf-" +
           std::string(30, 'x') + " " + jwt;
  OutboxStatus waiting = hub.Outbox();
  EXPECT_EQ(waiting.events, 2u);
  EXPECT_EQ(waiting.live_jobs, 2u);
  EXPECT_EQ(waiting.oldest_seconds, 75);
  EXPECT_EQ(waiting.dropped, 0u);
  EXPECT_NE(waiting.last_error.find("yanıt: "), std::string::npos) << waiting.last_error;
  for (const char* secret : {"eyJ", "gizli", "AMf-"}) {
    EXPECT_EQ(waiting.last_error.find(secret), std::string::npos) << waiting.last_error;
  }
}

TEST_F(EventHubTest, IntakeNeverWaitsForThePublisherAndDropsNothing) {
  // The publisher needs the lock that the emitting monitor holds, as a slow
  // account service would hold it up: intake must go on regardless.
  std::mutex monitor_mu;
  std::mutex entered_mu;
  std::condition_variable entered_cv;
  bool entered = false;
  EventHub hub(OpenStore(), clock_, [&](const Event& e, std::stop_token) {
    {
      std::lock_guard lock(entered_mu);
      entered = true;
    }
    entered_cv.notify_all();
    std::lock_guard wait_for_monitor(monitor_mu);
    published_.Add(e);
  });

  // Far more than any earlier bound of the queue: the outbox is the queue.
  const int total = 2000;
  {
    std::lock_guard monitor_lock(monitor_mu);
    hub.Emit(Finished("", "1"));
    {
      std::unique_lock lock(entered_mu);
      ASSERT_TRUE(entered_cv.wait_for(lock, seconds(30), [&] { return entered; }));
    }
    for (int i = 2; i <= total; ++i) hub.Emit(Finished("", std::to_string(i)));
    EXPECT_EQ(hub.Recent().front().body, std::to_string(total));
    // In the outbox: the event being published and every one behind it.
    std::vector<std::string> pending = PendingBodies();
    ASSERT_EQ(pending.size(), static_cast<size_t>(total));
    EXPECT_EQ(pending.front(), "1");
    EXPECT_EQ(pending.back(), std::to_string(total));
  }

  const size_t delivered = total;
  ASSERT_TRUE(published_.WaitFor(delivered));
  hub.Stop();
  std::vector<Event> events = published_.Events();
  ASSERT_EQ(events.size(), delivered);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].body, std::to_string(i + 1));
  EXPECT_TRUE(PendingBodies().empty());
  EXPECT_EQ(LogLinesWith("Atölye " + std::to_string(total) + "\n"), 1);
}

TEST_F(EventHubTest, PastTheMostPendingTheOldestWaitingAreDroppedCountedAndLoggedOnce) {
  WorkerPool files(1);
  std::atomic<bool> entered = false;
  auto hub = std::make_unique<EventHub>(
      OpenStore(), clock_,
      [&](const Event&, PublishTurn& turn) {
        entered = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, turn.Stop(), [] { return false; });
        turn.KeepForNextStart();
      },
      EventHubOptions{.writes = files.Executor()});
  hub->Emit(Finished("", "being published"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  // Held back, so that the whole burst shares one commit.
  auto held = std::make_shared<std::promise<void>>();
  files.Post([released = held->get_future().share()] { released.wait(); });
  constexpr size_t kOver = 10;
  for (size_t i = 0; i < EventHub::kMostPending + kOver; ++i) hub->Emit(Finished("", std::to_string(i)));
  held->set_value();

  ASSERT_TRUE(Eventually([&] { return hub->Dropped() == kOver; }));
  hub->Stop();  // takes the dropped events' rows out with it
  std::vector<std::string> pending = PendingBodies();
  ASSERT_EQ(pending.size(), EventHub::kMostPending + 1);
  EXPECT_EQ(pending[0], "being published");
  EXPECT_EQ(pending[1], std::to_string(kOver));  // the oldest of those behind it that were kept
  EXPECT_EQ(pending.back(), std::to_string(EventHub::kMostPending + kOver - 1));
  EXPECT_EQ(LogLinesWith("Bekleyen olaylar sınırı aştı (100000 olaydan fazla)"), 1);
}

TEST_F(EventHubTest, StopEndsAPublisherThatIsWaiting) {
  auto hub = NewStuckHub();
  for (int i = 0; i < 5; ++i) hub->Emit(Finished(""));
  // The publisher would wait forever without the stop request, so this returning at all is the
  // check. The second call finds the thread already joined.
  hub->Stop();
  hub->Stop();
  // Intake goes on after the stop: the event is listed and written to the files by Emit itself,
  // though no thread is left to publish it.
  hub->Emit(Finished("", "after stop"));
  EXPECT_EQ(hub->Recent().front().body, "after stop");
}

TEST_F(EventHubTest, UnpublishedEventsArePublishedFirstAfterARestart) {
  {
    auto hub = NewStuckHub();
    hub->Emit(Finished("a", "first"));  // the one being published at the stop
    hub->Emit(Finished("b", "second"));
    hub->Emit(Finished("", "third"));
  }
  EXPECT_EQ(PendingBodies(), (std::vector<std::string>{"first", "second", "third"}));

  auto hub = NewHub();
  hub->Emit(Finished("a", "again"));  // still refused: it was accepted once
  hub->Emit(Finished("", "fourth"));
  ASSERT_TRUE(published_.WaitFor(4));
  hub->Stop();
  std::vector<Event> events = published_.Events();
  EXPECT_EQ(Bodies(events), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_TRUE(events[0].from_earlier_run && events[1].from_earlier_run && events[2].from_earlier_run);
  EXPECT_FALSE(events[3].from_earlier_run);
  EXPECT_EQ(Bodies(hub->Recent()), (std::vector<std::string>{"fourth", "third", "second", "first"}));
  EXPECT_TRUE(PendingBodies().empty());
  EXPECT_EQ(LogLinesWith("Önceki çalışmadan kalan 3 olay hesaba yazılmak üzere sıraya alındı\n"), 1);
}

// Runs are the printers' history: kept 13 months, forgotten once a day
// has passed beyond that, while the agent runs.
TEST_F(EventHubTest, RunsAreKeptThirteenMonthsAndPrunedWhileTheHubRuns) {
  auto hub = NewHub();
  const RunStart old = RunStart::Seen("bambu:01S", "0|a|a.3mf", clock_.WallNow());
  hub->StartRun(old);
  EXPECT_EQ(hub->LastRun("bambu:01S"), old);
  const RunStart other = RunStart::Seen("bambu:02S", "0|b|b.3mf", clock_.WallNow() + hours(24 * 30));
  clock_.Advance(hours(24 * 30));
  hub->StartRun(other);
  clock_.Advance(Store::kRunLifetime - hours(24 * 30) + hours(1));
  hub->Emit(Finished("", "a day's first write"));
  EXPECT_EQ(hub->LastRun("bambu:01S"), std::nullopt);
  EXPECT_EQ(hub->LastRun("bambu:02S"), other);
  EXPECT_EQ(Column("SELECT count(*) FROM runs"), std::vector<std::string>{"1"});
}

// A run's charge changes with nearly every layer: it waits for a commit
// that something else makes, or for the lazy turn, and reads the same
// before and after it is written, and after a restart.
TEST_F(EventHubTest, ARunsChargeIsWrittenLazilyAndReadTheSameBeforeAndAfter) {
  WorkerPool writes(1);
  const RunStart run = RunStart::Seen("bambu:01S", "0|a|a.3mf", clock_.WallNow());
  {
    auto hub = std::make_unique<EventHub>(
        OpenStore(), clock_, [](const Event&, std::stop_token) {}, EventHubOptions{.writes = writes.Executor()});
    hub->StartRun(run);
    hub->KeepCharge({"bambu:01S", run.identity, "figures", std::string("\0table", 6), "layer 3"});
    hub->KeepCharge({"bambu:01S", run.identity, "", "", "layer 4"});
    const RunCharge want{"bambu:01S", run.identity, "figures", std::string("\0table", 6), "layer 4"};
    EXPECT_EQ(hub->KeptCharge("bambu:01S", run.identity), want);
    // The run's turn and the lazy one wait for the clock.
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() >= 2; }));
    EXPECT_EQ(Column("SELECT count(*) FROM run_reached"), std::vector<std::string>{"0"}) << "no commit of its own";
    clock_.Advance(EventHub::kLazyWriteDelay);
    ASSERT_TRUE(
        Eventually([&] { return Column("SELECT reached FROM run_reached") == std::vector<std::string>{"layer 4"}; }));
    EXPECT_EQ(hub->KeptCharge("bambu:01S", run.identity), want);
    EXPECT_EQ(hub->KeptCharge("bambu:01S", "another run"), std::nullopt);
    // Stop writes what still waits.
    hub->KeepCharge({"bambu:01S", run.identity, "", "", "layer 5"});
  }
  writes.Join();
  EXPECT_EQ(NewHub()->KeptCharge("bambu:01S", run.identity),
            (RunCharge{"bambu:01S", run.identity, "figures", std::string("\0table", 6), "layer 5"}));
}

// A farm starts and ends runs by the hundred, and every commit is flushed:
// a run's start or end costs no commit of its own. It goes with the next
// commit of an event, or a second later on the clock, and at the latest
// when the hub stops; the monitors see it at once all the same.
TEST_F(EventHubTest, RunsGoWithTheNextCommitOrASecondLaterOrAtStop) {
  WorkerPool writes(1);
  auto hub = std::make_unique<EventHub>(
      OpenStore(), clock_, [](const Event&, std::stop_token) {}, EventHubOptions{.writes = writes.Executor()});
  auto stored = [this] { return Column("SELECT identity || ' ' || state FROM runs ORDER BY id"); };

  const RunStart first = RunStart::Seen("bambu:01S", "0|a|a.3mf", clock_.WallNow());
  hub->StartRun(first);
  EXPECT_EQ(hub->LastRun("bambu:01S"), first);
  // Its turn waits for the clock.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() >= 1; }));
  EXPECT_TRUE(stored().empty());
  clock_.Advance(EventHub::kRunWriteDelay);
  EXPECT_TRUE(Eventually([&] { return stored() == std::vector<std::string>{first.identity + " printing"}; }));

  RunStart ended = first;
  ended.outcome = "finished";
  ended.ended = clock_.WallNow();
  const RunStart second = RunStart::Seen("creality:k1", "k1.gcode", clock_.WallNow());
  hub->EndRun(ended);
  hub->StartRun(second);
  hub->Emit(Finished("a", "a.3mf · 12 g"));
  // In the event's own transaction: once its row is there, so are the runs.
  ASSERT_TRUE(Eventually([&] { return StoredKeys().size() == 1; }));
  EXPECT_EQ(stored(), (std::vector<std::string>{first.identity + " ended", second.identity + " printing"}));

  const RunStart third = RunStart::Seen("bambu:02S", "0|b|b.3mf", clock_.WallNow());
  hub->StartRun(third);
  hub.reset();
  EXPECT_EQ(stored(), (std::vector<std::string>{first.identity + " ended", second.identity + " printing",
                                                third.identity + " printing"}));
  writes.Join();
}

// A warning's event and the ledger's record of its telling go into the
// database in one commit, and the records outlive a restart; those of
// codes clear for a day go at the daily prune.
TEST_F(EventHubTest, WarningRecordsAreCommittedWithTheirEventsAndKeptAcrossARestart) {
  WorkerPool writes(1);
  auto hub = std::make_unique<EventHub>(
      OpenStore(), clock_, [this](const Event& e, std::stop_token) { published_.Add(e); },
      EventHubOptions{.writes = writes.Executor()});
  const WallTime now = clock_.WallNow();
  const WarningRecord told{"bambu:01S", "0700_0100_0001_0004", "run-1", now, std::nullopt};
  const WarningRecord cleared{"bambu:01S", "0300_0100_0001_0001", "", now - hours(2), now - hours(1)};
  const WarningRecord marked{"bambu:01S", "", "", now - hours(3), std::nullopt};
  const WarningRecord other{"bambu:02S", "", "", now, std::nullopt};
  std::vector<Event> events;
  events.push_back(Finished("bambu:01S|hms|0700_0100_0001_0004|run-1|1", "HMS 0700_0100_0001_0004"));
  hub->Emit(std::move(events), {told, cleared, marked, other});
  // Before and after the commit alike, by code.
  EXPECT_EQ(hub->Warnings("bambu:01S"), (std::vector<WarningRecord>{marked, cleared, told}));
  ASSERT_TRUE(Eventually([&] { return StoredKeys().size() == 1; }));
  EXPECT_EQ(Column("SELECT count(*) FROM warnings_told"), std::vector<std::string>{"4"});
  // A newer record of a code replaces the one before.
  WarningRecord cleared_again = told;
  cleared_again.cleared = now + std::chrono::minutes(1);
  hub->Emit({}, {cleared_again});
  EXPECT_EQ(hub->Warnings("bambu:01S"), (std::vector<WarningRecord>{marked, cleared, cleared_again}));
  hub.reset();
  writes.Join();

  hub = NewHub();
  EXPECT_EQ(hub->Warnings("bambu:01S"), (std::vector<WarningRecord>{marked, cleared, cleared_again}));
  EXPECT_EQ(hub->Warnings("bambu:02S"), std::vector<WarningRecord>{other});
  EXPECT_TRUE(hub->Warnings("bambu:03S").empty());
  clock_.Advance(EventHub::kClearedWarningLifetime);
  hub->Emit(Finished("", "a day's first write"));
  EXPECT_EQ(hub->Warnings("bambu:01S"), (std::vector<WarningRecord>{marked, cleared_again}));
}

// The disk fills up under the agent (RLIMIT_FSIZE stands in for it: the
// database's files cannot grow): events keep being accepted, listed,
// de-duplicated and published from memory, the failure is logged once, and
// once the disk has room again everything reaches the database, also with
// no new event to set it off.
TEST_F(EventHubTest, AFullDiskKeepsStateInMemoryLogsOnceAndWritesItWhenItCan) {
  WorkerPool writes(1);
  auto hub = std::make_unique<EventHub>(
      OpenStore(), clock_, [this](const Event& e, std::stop_token) { published_.Add(e); },
      EventHubOptions{.writes = writes.Executor()});
  hub->Emit(Finished("a", "before"));
  ASSERT_TRUE(Eventually([&] { return StoredKeys().size() == 1; }));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct stat wal {};
  ASSERT_EQ(::stat((database_ + "-wal").c_str(), &wal), 0);
  ASSERT_GT(static_cast<size_t>(wal.st_size), ReadText(JoinPath(dir_, "vigla.log")).size() + 4096)
      << "the log must still have room";
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(wal.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);

  hub->Emit(Finished("b", "while full 1"));
  hub->Emit(Finished("b", "the same key again"));
  hub->Emit(Finished("a", "a key from before"));
  hub->Emit(Finished("c", "while full 2"));
  EXPECT_TRUE(Eventually([&] { return hub->Recent().size() == 3; }));
  EXPECT_TRUE(published_.WaitFor(3));
  EXPECT_EQ(Bodies(hub->Recent()), (std::vector<std::string>{"while full 2", "while full 1", "before"}));
  EXPECT_EQ(StoredKeys().size(), 1u);
  EXPECT_EQ(LogLinesWith("Olay veritabanına yazılamadı ("), 1);
  // The retry waits for the clock (beside the turn that takes the published
  // events out of the outbox).
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() >= 1; }));

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  clock_.Advance(EventHub::kRetryInterval);
  EXPECT_TRUE(Eventually([&] { return StoredKeys().size() == 3; }));
  EXPECT_EQ(LogLinesWith("Olay veritabanı yeniden yazılabiliyor: bellekte bekleyen 2 olay yazıldı"), 1);
  EXPECT_TRUE(PendingBodies().empty()) << "published while the disk was full";
  hub->Emit(Finished("d", "after"));
  EXPECT_TRUE(Eventually([&] { return StoredKeys().size() == 4; }));
  hub.reset();
  writes.Join();
  EXPECT_EQ(Column("SELECT count(*) FROM recent_events"), std::vector<std::string>{"4"});
  EXPECT_EQ(Bodies(NewHub()->Recent()), (std::vector<std::string>{"after", "while full 2", "while full 1", "before"}));
}

// A start on a folder where the database cannot be made keeps the agent
// running in memory; it is made, and what waited written, once it can be.
TEST_F(EventHubTest, ADatabaseThatCouldNotBeOpenedIsOpenedOnceItCanBe) {
  const std::string folder = JoinPath(dir_, "later");
  const std::string database = JoinPath(folder, "vigla.db");
  WorkerPool writes(1);
  {
    EventHub hub(
        Store::Open(database, clock_.WallNow()).value_or(nullptr), clock_, [](const Event&, std::stop_token) {},
        EventHubOptions{.database_path = database, .writes = writes.Executor()});
    hub.Emit(Finished("a", "in memory"));
    EXPECT_TRUE(Eventually([&] { return hub.Recent().size() == 1; }));
    ASSERT_TRUE(MakeDirs(folder, 0700).ok());
    clock_.Advance(EventHub::kRetryInterval);
    EXPECT_TRUE(Eventually([&] {
      return fs::exists(database) && Store::Open(database, clock_.WallNow()).error().code() == ErrorCode::kUnavailable;
    }));
  }
  writes.Join();
  Result<std::unique_ptr<Store>> store = Store::Open(database, clock_.WallNow());
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->HasSeenKey("a").value_or(false));
}

}  // namespace
}  // namespace vigla
