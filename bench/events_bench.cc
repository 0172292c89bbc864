// Event intake benchmark: what it costs to accept an event, now that
// accepting means committing its seen key and its outbox row. Run without
// arguments, or with a directory on the disk the agent's data directory
// lives on:
//
//   build/bench/events_bench [directory, default $TMPDIR or /tmp]
//
// A hub as the agent builds it (one writer on a pool of its own, every
// commit flushed) takes a farm's burst of 10,000 events with a
// de-duplication key and a typical finished-job object each; the figure is
// events accepted per second, from the first Emit to the commit of the last
// (each is published only after its commit, and the publisher counts them).
// Its reference, measured in the same run: the same events committed one
// transaction each (Emit writing itself), which is what a writer without
// batching would cost. Best of three runs each, taken in turns.
//
// Then an idle agent whose database holds the seen keys of a farm's week
// (500,000), against the 32 MiB goal: the real agent, started over a data
// directory with that database and no printers, its resident memory read
// once its panel answers and again a few seconds later.
//   build/bench/events_bench [directory] --agent PATH   another agent binary
//   build/bench/events_bench [directory] --legacy       the keys in the
//       seen-keys file of the agents before the database, as that agent
//       would find them (for a build of one of them, with --agent)

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/child_process.h"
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

constexpr int kBurst = 10000;
constexpr int kWeekOfKeys = 500000;

// Counts what the publishing thread hands over.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Events accepted per second, from the first Emit to the last commit.
double AcceptedPerSecond(const std::string& dir, bool batched) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  FakeClock clock;
  Counter published;
  WorkerPool writes(1);
  double per_second = 0;
  {
    EventHub hub(
        Store::Open(JoinPath(dir, "vigla.db"), clock.WallNow()).value(), clock,
        [&published](const Event&, std::stop_token) { published.Add(); },
        EventHubOptions{.writes = batched ? writes.Executor() : asio::any_io_executor()});
    std::vector<Event> events;
    for (int i = 0; i < kBurst; ++i) events.push_back(FinishedJob(i));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      // The queue to the publisher holds 256: the farm's burst comes over
      // moments, not in one instant.
      if (i % 100 == 0) published.WaitFor(i - 100);
      hub.Emit(std::move(events[i]));
    }
    published.WaitFor(kBurst);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    per_second = kBurst / took.count();
  }
  writes.Join();
  return per_second;
}

// A database with kWeekOfKeys seen keys of the week before now (the real
// clock), none of them a key the agent makes; or the same keys in the
// seen-keys file of the agents before it.
Status WriteWeekOfKeys(const std::string& data_dir, bool legacy) {
  const WallTime now = std::chrono::system_clock::now();
  const auto step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(EventHub::kSeenKeyLifetime) / (kWeekOfKeys + 2);
  auto key = [](int n) { return fmt::format("bambu:01S00C{:06}|finish|{}|2026-12-0{}T10:00:00Z", n % 1000, n, n % 7); };
  if (legacy) {
    std::string text = "{";
    for (int n = 0; n < kWeekOfKeys; ++n) {
      if (n > 0) text += ',';
      AppendJsonString(text, key(n));
      text += ':';
      AppendJsonString(text, FormatRfc3339(now - step * (n + 1)));
    }
    text += '}';
    return WriteFileAtomic(JoinPath(data_dir, "seen_events.json"), text);
  }
  Result<std::unique_ptr<Store>> store = Store::Open(JoinPath(data_dir, "vigla.db"), now);
  if (!store) return store.error();
  return (*store)->Write([&](StoreWriter& w) -> Status {
    for (int n = 0; n < kWeekOfKeys; ++n) {
      if (Result<bool> added = w.AddSeenKey(key(n), now - step * (n + 1)); !added) return added.error();
    }
    return Status::Ok();
  });
}

double StatusMiB(int pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

struct Memory {
  double rss_ready = -1;
  double rss_idle = -1;
  double peak = -1;
};

Result<Memory> IdleAgent(const std::string& dir, const std::string& agent, bool legacy) {
  std::filesystem::remove_all(dir);
  const std::string data_dir = JoinPath(dir, "data");
  if (Status made = MakeDirs(data_dir, 0700); !made.ok()) return made;
  if (Status written = WriteWeekOfKeys(data_dir, legacy); !written.ok()) return written;
  const int port = FreeLoopbackPort();
  if (Status s = WriteFileAtomic(JoinPath(data_dir, "settings.json"),
                                 fmt::format("{{\"panelHost\": \"127.0.0.1\", \"panelPort\": {}}}\n", port));
      !s.ok()) {
    return s;
  }
  if (Status s = WriteFileAtomic(JoinPath(dir, "printers.json"), "[]"); !s.ok()) return s;
  ChildProcess::Options options;
  options.extra_env = {"VIGLA_DATA_DIR=" + data_dir, "VIGLA_DEV_PRINTERS_JSON=" + JoinPath(dir, "printers.json")};
  options.output_file = JoinPath(dir, "agent.log");
  Result<std::unique_ptr<ChildProcess>> process = ChildProcess::Start({agent}, options);
  if (!process) return process.error();
  if (!WaitForLoopbackPort(port, std::chrono::seconds(120)))
    return Error(ErrorCode::kTimeout, "the panel never answered");
  Memory memory;
  memory.rss_ready = StatusMiB((*process)->Pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  memory.rss_idle = StatusMiB((*process)->Pid(), "VmRSS");
  memory.peak = StatusMiB((*process)->Pid(), "VmHWM");
  return memory;
}

int Main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr ? tmp : "/tmp";
  std::string agent = VIGLA_AGENT_PATH;
  bool legacy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--agent" && i + 1 < argc) {
      agent = argv[++i];
    } else if (arg == "--legacy") {
      legacy = true;
    } else {
      base = arg;
    }
  }
  const std::string dir = JoinPath(base, fmt::format("vigla-events-bench-{}", ::getpid()));
  // Every log line is copied to standard error; keep them off the screen.
  const int saved_stderr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  double batched = 0;
  double one_each = 0;
  for (int run = 0; run < 3; ++run) {
    batched = std::max(batched, AcceptedPerSecond(dir, true));
    one_each = std::max(one_each, AcceptedPerSecond(dir, false));
  }
  ::dup2(saved_stderr, 2);
  std::printf("%-58s %12s\n", "", "events/s");
  std::printf("%-58s %12.0f\n", "accepted with their commit, one writer batching", batched);
  std::printf("%-58s %12.0f\n", "accepted with their commit, one transaction each", one_each);
  std::printf("%-58s %12.2f\n", "ratio (batching / one each)", batched / one_each);

  Result<Memory> memory = IdleAgent(dir, agent, legacy);
  ::close(null);
  ::close(saved_stderr);
  std::filesystem::remove_all(dir);
  if (!memory) {
    std::printf("idle agent: %s\n", memory.error().message().c_str());
    return 1;
  }
  std::printf("\nidle agent, %d seen keys %s:\n", kWeekOfKeys, legacy ? "in seen_events.json" : "in vigla.db");
  std::printf("%-58s %9.1f MiB\n", "RSS once the panel answers", memory->rss_ready);
  std::printf("%-58s %9.1f MiB\n", "RSS 5 s later", memory->rss_idle);
  std::printf("%-58s %9.1f MiB\n", "peak RSS (VmHWM)", memory->peak);
  std::printf("%-58s %9.2f  (goal < 1)\n", "ratio RSS / 32 MiB", memory->rss_idle / 32.0);
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
