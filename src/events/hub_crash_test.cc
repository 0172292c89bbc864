#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "store/database.h"

namespace vigla {
namespace {

constexpr int kBurst = 1000;
constexpr int kKilledRuns = 20;
// How far intake runs ahead of publishing, so that a kill finds events at
// every stage: accepted, being published, published.
constexpr int kMostWaiting = 128;

std::string Key(int run, int n) { return "bambu:01S00C123456|finish|" + std::to_string(run) + "-" + std::to_string(n); }

// The child of run `run`: an agent's hub (one writer on a pool, the real
// clock) takes again every event of the runs before, as printers tell
// their news again after a restart, then a burst of kBurst new ones. Each
// event is published only after its commit, and publishing it writes
// "<key> <document id>" to `report`. The new events come about as fast as
// they are published; which are new the child reads from the database.
[[noreturn]] void RunChild(const std::string& database, int report, int run) {
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  Result<std::unique_ptr<Store>> store = Store::Open(database, RealClock().WallNow());
  Result<Database> reader = Database::Open(database, {.read_only = true});
  if (!store || !reader) ::_exit(2);
  Result<Statement> seen = Statement::Prepare(*reader, "SELECT 1 FROM seen_keys WHERE key = ?1");
  if (!seen) ::_exit(2);
  std::atomic<int> published_new{0};
  int emitted_new = 0;
  WorkerPool writes(1);
  {
    EventHub hub(
        std::move(*store), RealClock(),
        [&](const Event& event, std::stop_token) {
          const std::string line = event.dedup_key + " " + event.document_id + "\n";
          if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
          if (!event.from_earlier_run) ++published_new;
        },
        EventHubOptions{.device_id = "watcher-crash", .writes = writes.Executor()});
    for (int r = 0; r <= run; ++r) {
      for (int n = 0; n < kBurst; ++n) {
        Event event;
        event.type = "print_finished";
        event.printer_id = "p1";
        event.dedup_key = Key(r, n);
        seen->Bind(1, event.dedup_key);
        const bool known = seen->Step().value_or(true);
        seen->Reset();
        if (!known) {
          ++emitted_new;
          while (emitted_new - published_new > kMostWaiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        hub.Emit(std::move(event));
      }
    }
    while (published_new < emitted_new) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writes.Join();
  ::_exit(0);
}

// A child killed with SIGKILL at random moments of its burst, many times
// over the same database, then one left to finish: every event it
// reported is in the database the moment it is reported, each event gets
// one document id over all the runs, none is lost, and the outbox never
// holds one twice.
TEST(HubCrashTest, AKillAnywhereInABurstNeitherRepeatsNorLosesAnAcceptedEvent) {
  TempDir dir;
  const std::string database = dir.File("vigla.db");
  std::map<std::string, std::set<std::string>> reported;  // key -> document ids
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int run = 0; run <= kKilledRuns; ++run) {
    const bool killed = run < kKilledRuns;
    SCOPED_TRACE("run " + std::to_string(run));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      RunChild(database, pipe_fds[1], run);
    }
    ::close(pipe_fds[1]);
    // Killed once it has reported a random number of events, a moment later.
    const size_t kill_after = std::uniform_int_distribution<size_t>(0, kBurst + 50)(random);
    std::string text;
    size_t lines = 0;
    bool dead = !killed;
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      ASSERT_GT(got, 0);
      text.append(buffer, static_cast<size_t>(got));
      lines += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
      if (!dead && lines >= kill_after) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        dead = true;
      }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!killed) ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What it reported before it died counts: it was committed.
    std::vector<std::string> keys_this_run;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a torn line";
      const std::string line = text.substr(at, end - at);
      const size_t space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      reported[line.substr(0, space)].insert(line.substr(space + 1));
      keys_this_run.push_back(line.substr(0, space));
      at = end + 1;
    }

    Result<Database> db = Database::Open(database, {.read_only = true});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    Result<Statement> seen = Statement::Prepare(*db, "SELECT count(*) FROM seen_keys WHERE key = ?1");
    ASSERT_TRUE(seen.has_value());
    for (const std::string& key : keys_this_run) {
      seen->Bind(1, key);
      ASSERT_TRUE(seen->Step().value_or(false));
      EXPECT_EQ(seen->Int(0), 1) << key << " was reported but is not kept";
      seen->Reset();
    }
    EXPECT_EQ(db->QueryText("SELECT count(*) FROM (SELECT dedup_key FROM outbox GROUP BY dedup_key "
                            "HAVING count(*) > 1)")
                  .value_or("<failed>"),
              "0");
  }

  const size_t all = size_t{kBurst} * (kKilledRuns + 1);
  EXPECT_EQ(reported.size(), all);
  for (int run = 0; run <= kKilledRuns; ++run) {
    for (int n = 0; n < kBurst; ++n) {
      auto ids = reported.find(Key(run, n));
      ASSERT_NE(ids, reported.end()) << Key(run, n) << " never published";
      EXPECT_EQ(ids->second.size(), 1u) << Key(run, n) << " accepted under two document ids";
    }
  }
  Result<Database> db = Database::Open(database, {.read_only = true});
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->QueryText("SELECT count(*) FROM outbox").value_or(""), "0");
  EXPECT_EQ(db->QueryText("SELECT count(*) FROM seen_keys").value_or(""), std::to_string(all));
}

}  // namespace
}  // namespace vigla
