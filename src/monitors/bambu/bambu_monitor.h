#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/clock.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "events/event_hub.h"
#include "jobfiles/ftps_conn.h"
#include "monitors/attention.h"
#include "monitors/bambu/bambu_detector.h"
#include "monitors/bambu/bambu_state.h"
#include "monitors/bambu/mqtt_client.h"
#include "monitors/monitor.h"
#include "monitors/offline_reason.h"

namespace vigla {

// What the Bambu monitors of an agent share: the event loop that carries
// their MQTT connections (however many printers, the same threads), the
// clock every wait follows, and the worker pool that fetches job files.
struct BambuEnvironment {
  BambuEnvironment(asio::any_io_executor loop, const Clock& clock, WorkerPool& workers, const DataPaths& data)
      : loop(std::move(loop)), clock(clock), workers(workers) {
    ftps.clock = &clock;
    ftps.scratch_dir = data.dir;
  }

  asio::any_io_executor loop;
  const Clock& clock;
  WorkerPool& workers;
  uint16_t mqtt_port = 8883;
  std::chrono::seconds mqtt_keep_alive{60};
  FtpsOptions ftps;  // port 990 unless a test says otherwise
};

// Watches one Bambu Lab printer: an MQTT connection to the broker on the
// printer, every report merged into one state, events when a job finishes,
// fails, pauses or runs out of filament, when the printer warns or an
// untagged spool goes into an AMS slot, and the job's filament figures from
// its files. What the reports mean is its detector's; the monitor does the
// I/O that the detector's outcomes ask for. Made with Create, since its
// background tasks share ownership.
class BambuMonitor : public Monitor, public std::enable_shared_from_this<BambuMonitor> {
 public:
  static constexpr std::chrono::seconds kPushallInterval{300};
  // The full-report request, exactly as the printers expect it.
  static constexpr std::string_view kPushallPayload = R"({"pushing":{"sequence_id":"0","command":"pushall"}})";
  // Real full reports are some 20 KB, pretty-printed: a larger one is
  // refused before it is read.
  static constexpr size_t kMaxReportBytes = 256 << 10;
  // A connection on which no report came this long after it began is
  // "silent": a printer answers the full-report request at once, unless
  // the serial number (and so the topic) is wrong.
  static constexpr std::chrono::seconds kSilentAfter{30};

  static std::shared_ptr<BambuMonitor> Create(PrinterInfo printer, EventHub& hub, BambuEnvironment env);
  ~BambuMonitor() override;

  PrinterInfo Printer() const override EXCLUDES(mu_);
  void SetPrinter(PrinterInfo printer) override EXCLUDES(mu_);
  void Start() override EXCLUDES(mu_);
  void Stop() override EXCLUDES(mu_);
  JsonObject Summary() const override EXCLUDES(mu_);

  // The report subscription's handler: one message's payload. Anything but a
  // JSON object with a "print" object is dropped without a trace; a report
  // above kMaxReportBytes is dropped with a log line (one per connection).
  void OnMessage(std::string_view payload) EXCLUDES(mu_);
  // The merged state's size as held against BambuDetector::kMaxStateBytes.
  size_t StateBytes() const EXCLUDES(mu_);

 private:
  BambuMonitor(PrinterInfo printer, EventHub& hub, BambuEnvironment env);

  // "vigla-" + the serial's last six bytes + "-" + a number from the time.
  std::string ClientIdentifier() const;
  void OnConnect() EXCLUDES(mu_);
  void OnConnectionLost() EXCLUDES(mu_);
  void OnFailure(MqttFailure failure) EXCLUDES(mu_);
  // On strand_: sets the alarm that finds connection number `connection`
  // silent unless a report came by then.
  void ArmSilence(uint64_t connection);
  void OnSilence(uint64_t connection) EXCLUDES(mu_);
  // Asks for a full report: when forced, or when the last request is more
  // than kPushallInterval old.
  void Pushall(bool force) EXCLUDES(mu_);
  // Does what a report asks for, in the outcome's order. Everything it
  // hands to the hub returns at once.
  void CarryLocked(BambuOutcome outcome) REQUIRES(mu_);
  // Learns the filament figures of a job from its files on the printer.
  void FetchSlice(const BambuJobFiles& files) EXCLUDES(mu_);
  // Logs a refused report, once per connection.
  void RefusedLocked(std::string_view why) REQUIRES(mu_);

  // Fixed for the monitor's life: the supervisor replaces a monitor whose
  // address or access code changes.
  const std::string ip_;
  const std::string access_code_;
  const std::string serial_;
  const std::string key_;
  EventHub& hub_;
  const BambuEnvironment env_;
  const LoopStrand strand_;
  Timer silence_;  // on strand_
  std::atomic<bool> stopping_{false};

  mutable Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  BambuDetector detector_ GUARDED_BY(mu_);
  BambuState report_ GUARDED_BY(mu_);            // the report being read; its buffers serve the next
  bool refusal_logged_ GUARDED_BY(mu_) = false;  // on this connection
  bool connected_ GUARDED_BY(mu_) = false;
  uint64_t connection_ GUARDED_BY(mu_) = 0;  // counts the connections made
  bool reported_ GUARDED_BY(mu_) = false;    // on this connection
  OfflineReason reason_ GUARDED_BY(mu_);
  RunEvents run_events_ GUARDED_BY(mu_);
  WallTime last_seen_ GUARDED_BY(mu_){};
  std::optional<SteadyTime> last_pushall_ GUARDED_BY(mu_);
  std::shared_ptr<MqttClient> client_ GUARDED_BY(mu_);
};

}  // namespace vigla
