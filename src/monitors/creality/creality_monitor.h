#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timer.h"
#include "events/event_hub.h"
#include "monitors/attention.h"
#include "monitors/creality/creality_detector.h"
#include "monitors/creality/creality_message.h"
#include "monitors/monitor.h"
#include "monitors/offline_reason.h"
#include "monitors/printer_info.h"

namespace vigla {

class WebSocketClient;

// Watches one Creality printer (K1, K1 Max, Ender-3 V3) over the JSON
// WebSocket the printer serves: keeps one connection open (reconnecting with
// a growing back-off), polls the printer's parameters, and hands its
// messages to a detector, doing what the detector's outcomes ask: events and
// live job snapshots.
//
// All of its network work runs as coroutines on a strand of the given
// executor, so no thread is spent per printer. Create it with
// std::make_shared: its tasks keep it alive until they have ended.
class CrealityMonitor final : public Monitor, public std::enable_shared_from_this<CrealityMonitor> {
 public:
  static constexpr uint16_t kDefaultPort = 9999;
  // Poll intervals are held between these: a hand-edited settings file may
  // hold zero or a negative number, which must not make the poll spin, or
  // an absurdly large one.
  static constexpr std::chrono::nanoseconds kMinPollInterval = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kMaxPollInterval = std::chrono::hours(24);
  static constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
  // After a message of this size its buffer is given back at once.
  static constexpr size_t kTrimAfterBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kDialDeadline{10};
  static constexpr std::chrono::seconds kFirstBackoff{2};
  // A connection that brought news for at least this long was a good one:
  // the back-off after it starts again from kFirstBackoff.
  static constexpr std::chrono::seconds kSteadyConnection{60};
  // A connection on which nothing but heart-beats arrived for three poll
  // intervals, and at least this long, counts as lost: the printer's
  // WebSocket service can hang while its heart-beats go on.
  static constexpr std::chrono::seconds kMinSilence{30};
  // The history and the file list are kept as the latest answer gave them,
  // at most this many files, each with a name of at most this many bytes:
  // anything answering at the printer's address could otherwise name ever
  // new files until the agent runs out of memory. Real printers keep tens
  // of jobs with names of well under a hundred bytes.
  static constexpr size_t kMaxKnownFiles = 1000;
  static constexpr size_t kMaxFileNameBytes = 1024;

  // How many files the history and the file list are kept for.
  struct KnownFiles {
    size_t history = 0;
    size_t file_list = 0;
  };

  // `poll_active` is the wait between polls while the printer prints,
  // `poll_idle` the wait otherwise. `port` is the printer's WebSocket port.
  CrealityMonitor(PrinterInfo printer, EventHub& hub, std::chrono::nanoseconds poll_active,
                  std::chrono::nanoseconds poll_idle, asio::any_io_executor executor, const Clock& clock,
                  uint16_t port = kDefaultPort);
  ~CrealityMonitor() override;

  PrinterInfo Printer() const override EXCLUDES(mu_);
  // The new name, identifier, density and diameter apply from the next
  // message on.
  void SetPrinter(PrinterInfo printer) override EXCLUDES(mu_);
  void Start() override;
  // Ends the connection, or the wait before the next one, at once.
  void Stop() override;
  JsonObject Summary() const override EXCLUDES(mu_);
  KnownFiles Known() const EXCLUDES(mu_);

 private:
  struct PollTask;

  // The connection's life: sessions one after another, with back-off.
  asio::awaitable<void> Loop(std::shared_ptr<CrealityMonitor> self) EXCLUDES(mu_);
  // One connection from dial to failure; returns what ended it.
  asio::awaitable<Status> Session() EXCLUDES(mu_);
  // The request cycle of one connection.
  asio::awaitable<void> Poll(std::shared_ptr<CrealityMonitor> self, std::shared_ptr<WebSocketClient> conn,
                             std::shared_ptr<PollTask> task) EXCLUDES(mu_);
  // False for a heart-beat, true for anything else.
  bool OnText(WebSocketClient& conn, std::string_view text) EXCLUDES(mu_);
  void SetConnected(bool connected) EXCLUDES(mu_);
  // Takes the reason the session that ended with `ended` gives.
  void SetReason(const Status& ended) EXCLUDES(mu_);

  const asio::any_io_executor strand_;
  EventHub& hub_;
  const Clock& clock_;
  const std::chrono::nanoseconds poll_active_;
  const std::chrono::nanoseconds poll_idle_;
  const uint16_t port_;

  mutable Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  CrealityDetector detector_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  WallTime last_seen_ GUARDED_BY(mu_){};   // of the last message other than a heart-beat
  bool reported_ GUARDED_BY(mu_) = false;  // on this connection
  OfflineReason reason_ GUARDED_BY(mu_);
  RunEvents run_events_ GUARDED_BY(mu_);

  // Used only on the strand.
  CrealityMessage message_;  // the message being handled; its buffers serve the next
  bool stopping_ = false;
  bool session_connected_ = false;  // the session being run got past its dial
  bool session_steady_ = false;     // it brought news for kSteadyConnection
  Timer backoff_;
  std::shared_ptr<WebSocketClient> conn_;  // the connection being dialled or read
};

}  // namespace vigla
