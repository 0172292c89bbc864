// Event intake benchmark. Run without arguments, or with a directory on the
// disk the agent's data directory lives on:
//
//   build/bench/events_bench [directory, default $TMPDIR or /tmp]
//
// Emit writes every accepted event to the pending file until it is
// published. This measures the cost of that: 256 events with a
// de-duplication key and a typical finished-job object each, taken by a hub
// whose account is out of reach (the pending file grows to its full size),
// against the same events taken by a hub that keeps them in memory only
// (which still writes the seen file for every key). Best of five runs each,
// taken in turns; prints the time per Emit and the ratio.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "events/event_hub.h"

namespace vigla {
namespace {

Event FinishedJob(int n) {
  Event event;
  event.Type = "print_finished";
  event.PrinterID = fmt::format("printer-{:04}", n % 1000);
  event.PrinterName = fmt::format("X1C Atölye {}", n % 1000);
  event.Body = "benchy_0.2mm_PLA_X1C_1h12m.3mf · 12,5 g";
  event.DedupKey = fmt::format("bambu:01S00C{:06}|finish|{}", n % 1000, 100000 + n);
  JsonArray filaments;
  for (int slot = 0; slot < 4; ++slot) {
    filaments.push_back(JsonObject{{"slot", std::to_string(slot)},
                                   {"type", "PLA"},
                                   {"color", "#FF6A13"},
                                   {"grams", 3.125 * (slot + 1)},
                                   {"spoolId", fmt::format("spool-{}", slot)}});
  }
  event.Job = std::make_shared<const JsonObject>(JsonObject{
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

// Seconds per Emit for 256 events into a fresh hub whose publisher is stuck.
double RunOnce(const std::string& dir, bool pending_file) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  FakeClock clock;
  EventHub hub(
      JoinPath(dir, "seen_events.json"), clock,
      [](const Event&, PublishTurn& turn) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, turn.stop(), [] { return false; });
        turn.KeepForNextStart();
      },
      nullptr, pending_file ? JoinPath(dir, "pending_events.json") : std::string());
  const int count = static_cast<int>(EventHub::kQueueCapacity);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) hub.Emit(FinishedJob(i));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / count;
}

int Main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const std::string dir = JoinPath(base, fmt::format("vigla-events-bench-{}", ::getpid()));
  // The log goes to the run's directory, not the user's data directory.
  ::setenv("VIGLA_DATA_DIR", dir.c_str(), 1);
  // Every log line is copied to standard error; keep them off the screen.
  const int saved_stderr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  double with_file = 1e9;
  double memory_only = 1e9;
  for (int run = 0; run < 5; ++run) {
    memory_only = std::min(memory_only, RunOnce(dir, false));
    with_file = std::min(with_file, RunOnce(dir, true));
  }
  ::dup2(saved_stderr, 2);
  ::close(null);
  ::close(saved_stderr);
  std::filesystem::remove_all(dir);
  std::printf("Emit, seen file only:            %8.3f ms\n", memory_only * 1e3);
  std::printf("Emit, seen and pending files:    %8.3f ms\n", with_file * 1e3);
  std::printf("ratio (pending / seen only):     %8.2f\n", with_file / memory_only);
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
