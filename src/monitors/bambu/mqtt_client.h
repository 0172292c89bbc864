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

struct mosquitto;
struct mosquitto_message;
typedef struct ssl_ctx_st SSL_CTX;
struct bio_st;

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
  // The TLS context for the connections; the client keeps its own reference.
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
  // A packet from the broker that is not whole after this many bytes
  // (counted as they come over TLS) ends the connection: libmosquitto keeps
  // whatever length a broker announces, up to 256 MiB, until it is whole.
  size_t max_packet_bytes = (256 << 10) + (16 << 10);
};

// An MQTT client driven by the agent's event loop: libmosquitto speaks the
// protocol over a socket whose readiness the loop watches, so any number of
// clients share the loop's threads. Connects in the background, reconnects
// on its own, delivers messages in arrival order one at a time, and
// publishes and subscribes with QoS 0. Subscriptions end with the
// connection; the connect handler makes them again.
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
  asio::awaitable<std::string> ResolveHost();
  // Waits until the socket is ready for what the connection needs next, the
  // time is up or something wakes the loop (kWoken). Returns what happened.
  enum class Ready { kRead, kWrite, kWoken };
  asio::awaitable<Ready> WaitReady(asio::posix::stream_descriptor& socket, bool want_write, SteadyTime until);
  // Ends the connection loop's wait, if it is waiting: a packet was queued,
  // the time is up or a stop was asked for.
  void Wake();
  // Sets the alarm that wakes the loop at `until`, unless it is set for
  // that time already.
  void ArmFor(SteadyTime until);
  void Disarm();
  mosquitto* NewConnection();
  bool HandshakeDone() const;
  bool WantWrite() const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  // Counts the bytes read from the broker since the last whole packet.
  static long OnTlsRead(bio_st* bio, int operation, const char* data, size_t length, int argi, long argl, int ret,
                        size_t* processed);

  const LoopStrand strand_;
  const Clock& clock_;
  const MqttSettings settings_;
  const Handlers handlers_;

  // Everything below belongs to the strand.
  mosquitto* mosq_ = nullptr;        // the library's side of the current attempt
  Timer timer_;                      // the alarm during an attempt, the wait between attempts
  std::optional<SteadyTime> alarm_;  // when the alarm is set for
  // The socket the loop is waiting on, if it is waiting.
  asio::posix::stream_descriptor* waiting_on_ = nullptr;
  std::map<std::string, MessageHandler> subscriptions_;
  bool accepted_ = false;       // the broker accepted the current connection
  std::optional<int> refusal_;  // ... or refused it, with this CONNACK code
  // When the ping now awaiting its answer went out.
  std::optional<SteadyTime> ping_sent_;
  // Bytes of the packet not yet whole, as far as the TLS reads tell, once
  // they are counted after the handshake.
  size_t unfinished_bytes_ = 0;
  bool counting_ = false;
  bool oversized_ = false;  // the connection was ended for a packet too large

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  // Requested when the connection loop has ended.
  std::stop_source done_;
};

}  // namespace vigla
