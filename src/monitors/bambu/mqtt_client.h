#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/timer.h"
#include "monitors/bambu/mqtt_failure.h"
#include "monitors/bambu/mqtt_packets.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vigla {

// Where and how an MQTT 3.1.1 client connects. The broker is reached over
// TLS whose peer certificate is accepted as it is: printers present
// self-signed certificates for their serial number, never for their address.
struct MqttSettings {
  std::string host;
  uint16_t port = 8883;
  std::string client_id;
  std::string username;
  std::string password;
  // The TLS context for the connections (required); the client keeps its own
  // reference.
  std::shared_ptr<SSL_CTX> tls;
  // The broker drops a client that says nothing for 1.5 keep-alive
  // intervals; a ping goes out whenever the client has sent nothing for one,
  // however much the broker sends meanwhile.
  std::chrono::seconds keep_alive{60};
  // A ping left unanswered this long means the broker is gone.
  std::chrono::seconds ping_timeout{10};
  // A connection attempt (TCP, TLS and the broker's answer) that takes longer
  // is given up.
  std::chrono::seconds connect_timeout{30};
  // Until the first connection succeeds, attempts follow each other at this
  // distance.
  std::chrono::seconds first_connect_retry{10};
  // After a lost connection the client waits 1 s, 2 s, 4 s... between
  // attempts, never longer than this.
  std::chrono::seconds max_reconnect_wait{120};
  // Stop gives outstanding packets this long to leave before it closes.
  std::chrono::milliseconds stop_grace{250};
  // A packet from the broker whose length header announces a longer body
  // ends the connection as soon as that header is read, before any of the
  // body is kept: a report of 256 KiB and the topic it comes on.
  size_t max_packet_bytes = (256 << 10) + 1024;
};

// An MQTT 3.1.1 client on the agent's event loop: it speaks the protocol
// (mqtt_packets.h) over OpenSSL on a non-blocking socket whose readiness the
// loop watches, so any number of clients share the loop's threads. Connects
// in the background, reconnects on its own, delivers messages in arrival
// order one at a time, and publishes and subscribes with QoS 0 (a message
// that a broker sends with QoS 1 or 2 all the same is delivered and
// acknowledged as its QoS asks). Subscriptions end with the connection; the
// connect handler makes them again.
class MqttClient : public std::enable_shared_from_this<MqttClient> {
 public:
  using MessageHandler = std::function<void(std::string_view payload)>;
  struct Handlers {
    std::function<void()> connected;  // after every successful connection
    std::function<void()> lost;       // when a connection that succeeded ends
    // Before `lost`, or when an attempt fails: why. Not on Stop.
    std::function<void(MqttFailure)> failed;
  };

  static std::shared_ptr<MqttClient> Create(asio::any_io_executor executor, const Clock& clock, MqttSettings settings,
                                            Handlers handlers);
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts connecting and returns at once.
  void Start();
  // Subscribes to a topic filter on the current connection; its messages go
  // to the handler. Neither the outcome nor a missing connection is reported.
  void Subscribe(std::string filter, MessageHandler handler);
  // Sends a message, QoS 0, not retained, if a connection exists.
  void Publish(std::string topic, std::string payload);
  // Disconnects, giving queued packets the grace time to leave, and ends the
  // client's work; no handler runs once it returns. Waits for the
  // connection to close unless called from the loop itself.
  void Stop();

 private:
  MqttClient(asio::any_io_executor executor, const Clock& clock, MqttSettings settings, Handlers handlers);
  asio::awaitable<void> Run();
  // One connection attempt and the life of the connection that follows;
  // true when the broker accepted it.
  asio::awaitable<bool> Session();
  asio::awaitable<std::optional<asio::ip::address>> ResolveHost();
  // Waits until the socket is ready for what the connection needs next, the
  // time is up or something wakes the loop (kWoken). Returns what happened.
  enum class Ready { kRead, kWrite, kWoken };
  asio::awaitable<Ready> WaitReady(asio::ip::tcp::socket& socket, bool want_write, SteadyTime until);
  // Ends the connection loop's wait, if it is waiting: the socket must be
  // waited on anew, the time is up or a stop was asked for.
  void Wake();
  // Sets the alarm that wakes the loop at `until`, unless it is set for
  // that time already.
  void ArmFor(SteadyTime until);
  void Disarm();

  // The steps of a connection, each as far as the socket lets it go now.
  // A step that ends the connection says why in failure_.
  // The TLS handshake; true once it is done.
  bool Handshake();
  // Reads what the broker sent and handles each whole packet.
  void ReadAvailable();
  void Handle(const MqttPacket& packet);
  void Deliver(const MqttPublish& publish);
  // Hands the packets queued in outgoing_ to TLS.
  void Flush();
  // Queues a ping when the keep-alive asks for one.
  void KeepAlive(SteadyTime now);
  // Flushes what was just queued outside the connection loop, and wakes the
  // loop when the socket has to be waited on for it.
  void FlushFromOutside();

  const LoopStrand strand_;
  const Clock& clock_;
  const MqttSettings settings_;
  const Handlers handlers_;

  // Everything below belongs to the strand.
  Timer timer_;                      // the alarm during an attempt, the wait between attempts
  std::optional<SteadyTime> alarm_;  // when the alarm is set for
  // The socket the loop is waiting on, if it is waiting.
  asio::ip::tcp::socket* waiting_on_ = nullptr;
  std::map<std::string, MessageHandler> subscriptions_;
  // The current attempt's TLS connection and what it reads and writes.
  SSL* ssl_ = nullptr;
  std::optional<MqttPacketReader> reader_;
  std::string outgoing_;  // packets not yet taken by TLS, from outgoing_sent_ on
  size_t outgoing_sent_ = 0;
  bool write_blocked_ = false;          // TLS waits for the socket to take more
  bool read_wants_write_ = false;       // ... or to take its own bytes before it can read on
  bool accepted_ = false;               // the broker accepted the current connection
  std::optional<MqttFailure> failure_;  // what ends the current attempt
  SteadyTime last_sent_{};              // when TLS last took bytes of ours
  SteadyTime last_received_{};          // when the broker's bytes last came
  // When the answer to the ping that is out is due.
  std::optional<SteadyTime> ping_due_;
  uint16_t last_packet_id_ = 0;  // of the last SUBSCRIBE

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  // Requested when the connection loop has ended.
  std::stop_source done_;
};

}  // namespace vigla
