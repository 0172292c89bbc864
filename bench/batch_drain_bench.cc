// Draining a backlog of events into the account with batchWrite, against the
// project's Firestore emulator (and the Firebase Auth emulator) on loopback:
//
//   build/bench/batch_drain_bench [events, default 10000]
//
// Writes the events as creates of fixed document ids in batches of 500, and
// for reference the first 1000 of another backlog one create per request,
// as the agent wrote them before; prints the time and the agent side's
// processor time (this process: encoding, HTTP, reading the answers) of
// each, per event, and the ratio. The emulator's own processor time is not
// the agent's and is not counted.

#include <time.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/firebase.h"
#include "account/machine_identity.h"
#include "account/testing/account_emulators.h"
#include "account/vault.h"
#include "base/clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

double ProcessSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A finished job's event document, as the publisher writes it.
JsonObject EventDocument(int n) {
  JsonArray filaments;
  for (int slot = 0; slot < 4; ++slot) {
    filaments.push_back(JsonObject{{"slot", std::to_string(slot)}, {"type", "PLA"}, {"grams", 3.25 * (slot + 1)}});
  }
  return JsonObject{
      {"type", "print_finished"},
      {"printerId", fmt::format("printer-{:04}", n % 1000)},
      {"printerName", fmt::format("X1C Atölye {}", n % 1000)},
      {"title", "Baskı tamamlandı"},
      {"body", "benchy_0.2mm_PLA_X1C_1h12m.3mf · 12,5 g"},
      {"originDeviceId", "bench-device"},
      {"createdAt", std::chrono::system_clock::now()},
      {"job", JsonObject{{"index", n}, {"printSeconds", 4320}, {"filaments", filaments}}},
  };
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  int events = 0;
};

int Main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  Result<EmulatedAccount> account = EmulatedAccount::Start("bench-password");
  if (!account) {
    std::fprintf(stderr, "emulators: %s\n", account.error().message().c_str());
    return 1;
  }
  TempDir dir;
  Vault vault(dir.File("vault.json"), MachineIdentity{{}, [] { return std::string("bench-host"); }});
  Firebase fb(EmulatorConfig(*account->auth, account->store.get()), vault, RealClock());
  if (Status signed_in = fb.SignIn(account->email, "bench-password"); !signed_in.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", signed_in.message().c_str());
    return 1;
  }
  const std::string uid = fb.UID();

  Run batched{0, 0, events};
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = ProcessSeconds();
  for (int first = 0; first < events; first += static_cast<int>(kMaxBatchWrites)) {
    std::vector<DocumentCreate> creates;
    for (int n = first; n < std::min(events, first + static_cast<int>(kMaxBatchWrites)); ++n) {
      creates.push_back(
          DocumentCreate{DocumentPath{"users", uid, "events", fmt::format("batch-{:06}", n)}, EventDocument(n)});
    }
    Result<std::vector<BatchWriteStatus>> statuses = fb.CreateDocuments(creates);
    if (!statuses) {
      std::fprintf(stderr, "batch at %d: %s\n", first, statuses.error().message().c_str());
      return 1;
    }
    for (const BatchWriteStatus& s : *statuses) {
      if (s.outcome != WriteOutcome::kWritten) {
        std::fprintf(stderr, "a write was not written: %d %s\n", s.code, s.message.c_str());
        return 1;
      }
    }
  }
  batched.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  batched.cpu_seconds = ProcessSeconds() - cpu_started;

  Run single{0, 0, std::min(events, 1000)};
  const auto single_started = std::chrono::steady_clock::now();
  const double single_cpu_started = ProcessSeconds();
  for (int n = 0; n < single.events; ++n) {
    Status created =
        fb.CreateDocument(DocumentPath{"users", uid, "events"}, fmt::format("single-{:06}", n), EventDocument(n));
    if (!created.ok()) {
      std::fprintf(stderr, "single create %d: %s\n", n, created.message().c_str());
      return 1;
    }
  }
  single.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - single_started).count();
  single.cpu_seconds = ProcessSeconds() - single_cpu_started;

  auto per_event_ms = [](double seconds, int n) { return 1000.0 * seconds / n; };
  std::printf("batchWrite: %d events in %.2f s (%.3f ms each), agent CPU %.2f s (%.3f ms each)\n", batched.events,
              batched.seconds, per_event_ms(batched.seconds, batched.events), batched.cpu_seconds,
              per_event_ms(batched.cpu_seconds, batched.events));
  std::printf("one create per request: %d events in %.2f s (%.3f ms each), agent CPU %.2f s (%.3f ms each)\n",
              single.events, single.seconds, per_event_ms(single.seconds, single.events), single.cpu_seconds,
              per_event_ms(single.cpu_seconds, single.events));
  std::printf("ratio per event, batch / single: time %.3f, agent CPU %.3f\n",
              per_event_ms(batched.seconds, batched.events) / per_event_ms(single.seconds, single.events),
              per_event_ms(batched.cpu_seconds, batched.events) / per_event_ms(single.cpu_seconds, single.events));
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
