// A backlog of events waiting in the agent's database, drained through the
// agent's own event hub and publisher against the project's Firestore
// emulator (and the Firebase Auth emulator) on loopback, as after a start
// that follows a long outage:
//
//   build/bench/hub_drain_bench [events, default 10000]
//
// Prints the time from the hub's start until the last event is written and
// the account holds them all, the processor time of this process meanwhile
// (the hub's threads: reading the outbox, encoding, HTTP, the commits that
// take the written rows out; the emulators are processes of their own), per
// event, and the ratio of the time to the goal of 30 s for 10,000 events.

#include <time.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "account/firebase.h"
#include "account/machine_identity.h"
#include "account/testing/account_emulators.h"
#include "account/vault.h"
#include "base/clock.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/progress_meter.h"
#include "base/testing/temp_dir.h"
#include "events/account_event_hub.h"
#include "events/pending_events.h"
#include "store/store.h"

namespace vigla {
namespace {

constexpr double kGoalSeconds = 30;
constexpr int kGoalEvents = 10000;

double ProcessSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A finished job's event, as a Bambu monitor emits it.
Event FinishedEvent(int n, WallTime accepted) {
  JsonArray filaments;
  for (int slot = 0; slot < 4; ++slot) {
    filaments.push_back(JsonObject{{"slot", std::to_string(slot)}, {"type", "PLA"}, {"grams", 3.25 * (slot + 1)}});
  }
  Event event;
  event.type = "print_finished";
  event.printer_id = fmt::format("printer-{:04}", n % 1000);
  event.printer_name = fmt::format("X1C Atölye {}", n % 1000);
  event.body = "benchy_0.2mm_PLA_X1C_1h12m.3mf · 12,5 g";
  event.dedup_key = fmt::format("bambu:{:04}|finish|{}", n % 1000, n);
  event.created = accepted;
  event.accepted = accepted;
  event.job = std::make_shared<const JsonObject>(
      JsonObject{{"name", "benchy.3mf"}, {"printSeconds", 4320}, {"filaments", filaments}});
  event.document_id = EventDocumentID("bench-device", event.dedup_key, accepted);
  return event;
}

int Main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : kGoalEvents;
  Result<EmulatedAccount> account = EmulatedAccount::Start("bench-password");
  if (!account) {
    std::fprintf(stderr, "emulators: %s\n", account.error().message().c_str());
    return 1;
  }
  TempDir dir;
  const DataPaths paths(dir.Path());
  SetupLog(paths.log);
  Vault vault(paths.vault, MachineIdentity{{}, [] { return std::string("bench-host"); }});
  Firebase fb(EmulatorConfig(*account->auth, account->store.get()), vault, RealClock());
  if (Status signed_in = fb.SignIn(account->email, "bench-password"); !signed_in.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", signed_in.message().c_str());
    return 1;
  }

  // What a long outage left: the events in the outbox, oldest first.
  {
    Result<std::unique_ptr<Store>> store = Store::Open(paths.database, RealClock().WallNow());
    if (!store) {
      std::fprintf(stderr, "database: %s\n", store.error().message().c_str());
      return 1;
    }
    const WallTime first = RealClock().WallNow() - std::chrono::hours(6);
    Status written = (*store)->Write([&](StoreWriter& w) -> Status {
      for (int n = 0; n < events; ++n) {
        const Event event = FinishedEvent(n, first + std::chrono::milliseconds(n));
        Result<std::string> text = EncodePendingEvent(event);
        if (!text) return text.error();
        Status added =
            w.AddOutbox(OutboxRow{event.document_id, fb.UID(), event.dedup_key, event.accepted, std::move(*text)});
        if (!added.ok()) return added;
      }
      return Status::Ok();
    });
    if (!written.ok()) {
      std::fprintf(stderr, "outbox: %s\n", written.message().c_str());
      return 1;
    }
  }

  WorkerPool workers(1);
  WorkerPool files(2);
  ProgressMeter publishing(RealClock());
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = ProcessSeconds();
  Result<std::unique_ptr<Store>> store = Store::Open(paths.database, RealClock().WallNow());
  if (!store) {
    std::fprintf(stderr, "database: %s\n", store.error().message().c_str());
    return 1;
  }
  std::unique_ptr<EventHub> hub = NewEventHub(fb, "bench-device", "tr", paths, std::move(*store), RealClock(), workers,
                                              files.Executor(), publishing);
  while (hub->Outbox().events > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_seconds = ProcessSeconds() - cpu_started;
  hub->Stop();

  Result<JsonArray> stored = account->store->Documents();
  const size_t written = stored ? stored->size() : 0;
  if (written != static_cast<size_t>(events)) {
    std::fprintf(stderr, "the account holds %zu documents, not %d\n", written, events);
    return 1;
  }
  std::printf("hub drain: %d events in %.2f s (%.3f ms each), agent CPU %.2f s (%.3f ms each)\n", events, seconds,
              1000.0 * seconds / events, cpu_seconds, 1000.0 * cpu_seconds / events);
  std::printf("ratio to the goal (%.0f s for %d events, scaled to %d): %.3f\n", kGoalSeconds, kGoalEvents, events,
              seconds / (kGoalSeconds * events / kGoalEvents));
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
