#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"

namespace vigla::sim {

// How a state change goes on the wire.
struct Wire {
  bool in_params = false;        // {"params":{...}} instead of top-level members
  bool numbers_as_text = false;  // 58 as "58.000000", as the firmware writes many values
};

// A simulated Creality K1-family printer: a WebSocket server on one address
// that speaks as the printer does. It sends its whole state to every new
// client, then each change; sends heart-beats and counts the "ok" answers;
// answers "get" requests for the parameters ("ReqPrinterPara"), the history
// ("reqHistory" -> "historyList") and the file list ("reqGcodeFile" ->
// "retGcodeFileInfo2"); and on command sends bad input or drops its clients.
//
// Any number of printers share one executor (one io_context for a whole
// farm); each works on a strand of its own. Every public operation may be
// called from any thread; script operations take effect in call order.
class CrealityPrinterSim : public std::enable_shared_from_this<CrealityPrinterSim> {
 public:
  struct Options {
    asio::ip::address address = asio::ip::make_address_v4("127.0.0.1");
    uint16_t port = 0;                        // 0: a free port
    std::chrono::milliseconds heart_beat{0};  // period of heart-beats; 0: only SendHeartBeat
    JsonObject state;                         // empty: an idle K1C (K1cIdleState)
  };

  // What clients did, for tests and the farm's report.
  struct Observed {
    std::vector<std::string> requests;  // request keys of "get" messages, in arrival order
    int heart_beat_replies = 0;         // "ok" texts received
    int connections = 0;                // accepted so far
    int open_connections = 0;
  };

  // Binds and starts listening; fails when the address cannot be bound.
  static Result<std::shared_ptr<CrealityPrinterSim>> Start(asio::any_io_executor executor, Options options);

  asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }
  // The printer's strand, where its jobs play.
  asio::any_io_executor Executor() const { return strand_; }
  Observed GetObserved() const EXCLUDES(mu_);
  JsonObject State() const EXCLUDES(mu_);

  // Stops listening and drops every client.
  void Stop();

  // Merges the members into the printer's state and sends them to every
  // client as one message.
  void Push(JsonObject delta, Wire wire = {});
  // The history and file list the printer answers with.
  void AddHistoryEntry(JsonObject entry);
  void SetFileList(JsonArray files);
  // Whether "get" requests are answered (they are from the start). A printer
  // whose service hangs goes on sending heart-beats and answering them.
  void SetAnswering(bool answering) EXCLUDES(mu_);
  // Raw frames, for input the agent must survive.
  void SendText(std::string text);
  void SendBinary(std::string bytes);
  // A JSON object text of exactly `bytes` bytes (at least 16).
  void SendPadded(size_t bytes);
  void SendHeartBeat();
  // Closes every client connection at once, without a closing handshake.
  void DropConnections();

 private:
  class Session;

  CrealityPrinterSim(asio::any_io_executor strand, asio::ip::tcp::acceptor acceptor, Options options);

  asio::awaitable<void> AcceptLoop(std::shared_ptr<CrealityPrinterSim> self);
  asio::awaitable<void> HeartBeatLoop(std::shared_ptr<CrealityPrinterSim> self);
  asio::awaitable<void> Serve(std::shared_ptr<CrealityPrinterSim> self, std::shared_ptr<Session> session);
  void OnText(Session& session, const std::string& text) EXCLUDES(mu_);
  void Broadcast(std::string data, bool text);
  void Dispatch(std::function<void(CrealityPrinterSim&)> work);

  const asio::any_io_executor strand_;
  asio::ip::tcp::acceptor acceptor_;
  const asio::ip::tcp::endpoint endpoint_;
  const std::chrono::milliseconds heart_beat_;
  asio::steady_timer heart_beat_timer_;
  std::vector<std::shared_ptr<Session>> sessions_;  // on the strand only
  bool stopped_ = false;                            // on the strand only

  mutable Mutex mu_;
  JsonObject state_ GUARDED_BY(mu_);
  JsonArray history_ GUARDED_BY(mu_);
  JsonArray files_ GUARDED_BY(mu_);
  Observed observed_ GUARDED_BY(mu_);
  bool answering_ GUARDED_BY(mu_) = true;
};

// Formats numbers as the firmware does for its texts: six decimals.
JsonObject NumbersAsText(JsonObject values);

}  // namespace vigla::sim
