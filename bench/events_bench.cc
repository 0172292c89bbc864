// Event intake benchmark. Run without arguments, or with a directory on the
// disk the agent's data directory lives on:
//
//   build/bench/events_bench [directory, default $TMPDIR or /tmp]
//
// Emit writes every accepted event to the pending file until it is
// published, and the seen file for every new de-duplication key. This
// measures the cost of that: 256 events with a de-duplication key and a
// typical finished-job object each, taken by a hub whose account is out of
// reach (the pending file grows to its full size), against the same events
// taken by a hub that keeps them in memory only (which still writes the seen
// file for every key). A third hub takes them with both files while its seen
// file already holds the keys of a farm's week (10,000), as an agent that
// has run for days does. Best of five runs each, taken in turns; prints the
// time per Emit, on the clock and on the emitting thread's processor, and
// the ratios against the memory-only hub.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "events/event_hub.h"

namespace vigla {
namespace {

Event FinishedJob(int n) {
  Event event;
  event.type = "print_finished";
  event.printer_id = fmt::format("printer-{:04}", n % 1000);
  event.printer_name = fmt::format("X1C Atölye {}", n % 1000);
  event.body = "benchy_0.2mm_PLA_X1C_1h12m.3mf · 12,5 g";
  event.dedup_key = fmt::format("bambu:01S00C{:06}|finish|{}", n % 1000, 100000 + n);
  JsonArray filaments;
  for (int slot = 0; slot < 4; ++slot) {
    filaments.push_back(JsonObject{{"slot", std::to_string(slot)},
                                   {"type", "PLA"},
                                   {"color", "#FF6A13"},
                                   {"grams", 3.125 * (slot + 1)},
                                   {"spoolId", fmt::format("spool-{}", slot)}});
  }
  event.job = std::make_shared<const JsonObject>(JsonObject{
      {"name", "benchy_0.2mm_PLA_X1C_1h12m.3mf"},
      {"state", "finished"},
      {"progress", 100},
      {"remainingMinutes", 0},
      {"printSeconds", 4320},
      {"startedAt", JsonTime(std::chrono::seconds(1700000000))},
      {"filaments", std::move(filaments)},
  });
  return event;
}

// The keys a farm of 1000 printers leaves in a week, accepted over the
// seven days before `now`.
constexpr int kWeekOfKeys = 10000;

// A seen file holding kWeekOfKeys keys, none of them one FinishedJob makes.
std::string WeekOfSeenKeys(WallTime now) {
  JsonObject keys;
  using std::chrono::nanoseconds;
  const nanoseconds step = std::chrono::duration_cast<nanoseconds>(EventHub::kSeenKeyLifetime) / (kWeekOfKeys + 1);
  for (int n = 0; n < kWeekOfKeys; ++n) {
    keys.emplace(fmt::format("bambu:01S00C{:06}|finish|{}", n % 1000, n), FormatRfc3339(now - step * (n + 1)));
  }
  return ToJson(JsonValue(std::move(keys))).value();
}

// Time per Emit: on the clock, and on the emitting thread's processor
// (which leaves out the waits for the disk, the part a busy machine and its
// other disk users make noisy).
struct PerEmit {
  double wall = 1e9;
  double cpu = 1e9;
  void KeepBest(const PerEmit& other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// 256 events into a fresh hub whose publisher is stuck, its seen file
// holding `seen_text` beforehand (empty: no seen file).
PerEmit RunOnce(const std::string& dir, bool pending_file, const std::string& seen_text = {}) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  FakeClock clock;
  if (!seen_text.empty()) (void)WriteFileAtomic(JoinPath(dir, "seen_events.json"), seen_text);
  EventHub hub(
      JoinPath(dir, "seen_events.json"), clock,
      [](const Event&, PublishTurn& turn) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, turn.Stop(), [] { return false; });
        turn.KeepForNextStart();
      },
      nullptr, pending_file ? JoinPath(dir, "pending_events.json") : std::string());
  const int count = static_cast<int>(EventHub::kQueueCapacity);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (int i = 0; i < count; ++i) hub.Emit(FinishedJob(i));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count() / count, (ThreadCpuSeconds() - cpu_start) / count};
}

void PrintTime(const char* what, const PerEmit& t) {
  std::printf("%-38s %9.3f %9.3f\n", what, t.wall * 1e3, t.cpu * 1e3);
}

void PrintRatio(const char* what, const PerEmit& t, const PerEmit& reference) {
  std::printf("%-38s %9.2f %9.2f\n", what, t.wall / reference.wall, t.cpu / reference.cpu);
}

int Main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const std::string dir = JoinPath(base, fmt::format("vigla-events-bench-{}", ::getpid()));
  // Every log line is copied to standard error; keep them off the screen.
  const int saved_stderr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  const std::string week = WeekOfSeenKeys(FakeClock().WallNow());
  PerEmit memory_only;
  PerEmit with_file;
  PerEmit week_in;
  for (int run = 0; run < 5; ++run) {
    memory_only.KeepBest(RunOnce(dir, false));
    with_file.KeepBest(RunOnce(dir, true));
    week_in.KeepBest(RunOnce(dir, true, week));
  }
  ::dup2(saved_stderr, 2);
  ::close(null);
  ::close(saved_stderr);
  std::filesystem::remove_all(dir);
  const std::string week_label = fmt::format("Emit, both files, {} keys seen:", kWeekOfKeys);
  const std::string week_ratio = fmt::format("ratio ({} keys seen / seen only):", kWeekOfKeys);
  std::printf("%-38s %9s %9s\n", "", "wall ms", "CPU ms");
  PrintTime("Emit, seen file only:", memory_only);
  PrintTime("Emit, seen and pending files:", with_file);
  PrintTime(week_label.c_str(), week_in);
  PrintRatio("ratio (pending / seen only):", with_file, memory_only);
  PrintRatio(week_ratio.c_str(), week_in, memory_only);
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
