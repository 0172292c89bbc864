#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "monitors/bambu/mqtt_client.h"

namespace vigla::sim {

// A Bambu Lab printer as its MQTT side looks from outside.
struct PrinterSetup {
  std::string serial;
  std::string host = "127.0.0.1";  // the broker standing in for the printer's own
  uint16_t port = 8883;
  std::string access_code;
  JsonObject report;  // the whole "print" state to begin with (a captured full report)
};

// One step of a scripted job: a change of the printer's state, reported a
// while after the step before.
struct ScriptStep {
  std::chrono::seconds after{0};
  JsonObject change;
};

// A simulated printer: publishes "print" reports on device/<serial>/report
// through the broker, partial ones with only the members that changed
// ("msg":1, as P1 and A1 printers send them) and a full one ("msg":0) for
// every "pushall" request on device/<serial>/request. Any number of them
// share the event loop they are given. Scripts follow the clock they are
// given; the link to the broker follows real time.
class SimulatedPrinter : public std::enable_shared_from_this<SimulatedPrinter> {
 public:
  static std::shared_ptr<SimulatedPrinter> Create(asio::any_io_executor loop, const Clock& clock, PrinterSetup setup);
  ~SimulatedPrinter();

  void Start();
  void Stop();
  // Connected and hearing its request topic: requests sent from now on are
  // answered.
  bool Ready() const { return ready_; }

  // Changes the state and reports the change.
  void Report(const JsonObject& change) EXCLUDES(mu_);
  // Reports the whole state.
  void ReportAll() EXCLUDES(mu_);
  // Publishes bytes on the report topic as they are (for malformed reports).
  void SendRaw(std::string payload);
  // Plays the steps one after another on the loop, each after its wait on the
  // clock.
  void Play(std::vector<ScriptStep> steps);

  int PushallRequests() const { return pushall_requests_; }
  // The payload of the last full-report request, byte for byte.
  std::string LastPushall() const EXCLUDES(mu_);
  JsonObject State() const EXCLUDES(mu_);
  const std::string& Serial() const { return serial_; }

 private:
  SimulatedPrinter(asio::any_io_executor loop, const Clock& clock, PrinterSetup setup);
  void OnRequest(std::string_view payload);
  void Send(JsonObject print, int msg) REQUIRES(mu_);
  asio::awaitable<void> RunScript(std::vector<ScriptStep> steps);

  const asio::any_io_executor loop_;
  const Clock& clock_;
  const std::string serial_;
  const MqttSettings settings_;
  std::shared_ptr<MqttClient> client_;
  std::atomic<bool> ready_{false};
  std::atomic<int> pushall_requests_{0};
  std::atomic<bool> stopped_{false};

  mutable Mutex mu_;
  JsonObject state_ GUARDED_BY(mu_);
  int64_t sequence_ GUARDED_BY(mu_) = 0;
  std::string last_pushall_ GUARDED_BY(mu_);
};

}  // namespace vigla::sim
