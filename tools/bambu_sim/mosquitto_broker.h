#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

namespace vigla::sim {

// One listener of the broker, set up like a Bambu Lab printer's own broker:
// TLS, user "bblp" with the access code as password, no anonymous access.
struct BrokerListener {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port is chosen
  std::string access_code = "12345678";
};

// A `mosquitto` broker started from a configuration of its own in a
// temporary directory. Each listener has its own password file, so one
// broker can stand in for many printers.
class MosquittoBroker {
 public:
  static Result<std::unique_ptr<MosquittoBroker>> Start(std::vector<BrokerListener> listeners,
                                                        const std::string& cert_pem, const std::string& key_pem);
  // One printer's broker: a listener on a free loopback port, with the
  // process's throw-away certificate.
  static Result<std::unique_ptr<MosquittoBroker>> StartOnePrinter(const std::string& access_code);
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t Port(size_t listener = 0) const { return listeners_.at(listener).port; }

  // Ends the broker (its clients lose their connections) ...
  void Stop();
  // ... and starts it again on the same ports.
  Status Restart();
  // What the broker logged so far: connections, refusals, subscriptions.
  std::string Log() const;
  // The broker's process id while it runs (for measuring it); 0 otherwise.
  int Pid() const { return process_ ? process_->Pid() : 0; }

 private:
  MosquittoBroker() = default;
  Status Launch();

  TempDir dir_;
  std::vector<BrokerListener> listeners_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vigla::sim
