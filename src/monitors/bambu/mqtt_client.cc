#include "monitors/bambu/mqtt_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <string_view>

#include "base/event_loop.h"
#include "base/log.h"
#include "net/socket_bio.h"

namespace vigla {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// How often a connection's keep-alive bookkeeping runs at most; the pings
// it sends are due every keep-alive interval, and the broker waits half an
// interval more, so a quarter of one late is harmless.
constexpr nanoseconds kKeepAliveTick = seconds(5);
// A loop that wakes this long after its alarm was due was not listening
// meanwhile.
constexpr nanoseconds kLateWake = seconds(1);

// One TLS record's worth of plaintext at a time, read into the stack of the
// loop's thread: a report that comes whole in one is handled in place, so
// an idle connection keeps no read buffer of its own.
constexpr size_t kReadChunk = 16 << 10;
// The outgoing buffer keeps its room for the next packets up to this size;
// a simulated printer's full reports would make every one of them large.
constexpr size_t kKeptOutgoingBytes = 4 << 10;

// 0 once a non-blocking TCP connection is established, otherwise why it
// failed (or ENOTCONN while it is still under way, which the caller rules
// out by waiting for writability first).
int TcpError(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  if (error != 0) return error;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 ? 0 : ENOTCONN;
}

MqttFailure TcpFailure(int error) {
  return error == ECONNREFUSED ? MqttFailure::kConnectionRefused : MqttFailure::kNoAnswer;
}

}  // namespace

std::shared_ptr<MqttClient> MqttClient::Create(asio::any_io_executor executor, const Clock& clock,
                                               MqttSettings settings, Handlers handlers) {
  // The client's own writes cannot raise SIGPIPE (MSG_NOSIGNAL), but a
  // process with brokers to talk to has always ignored it, and what it
  // writes to its other peers with plain write() (the tests' TLS brokers,
  // a log on a pipe) counts on the error value instead.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  return std::shared_ptr<MqttClient>(
      new MqttClient(std::move(executor), clock, std::move(settings), std::move(handlers)));
}

MqttClient::MqttClient(asio::any_io_executor executor, const Clock& clock, MqttSettings settings, Handlers handlers)
    : strand_(MakeLoopStrand(executor)),
      clock_(clock),
      settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      timer_(strand_, clock) {}

void MqttClient::Start() {
  if (started_.exchange(true)) return;
  SpawnDetached(strand_, Run(), "MQTT istemcisi");
}

void MqttClient::Subscribe(std::string filter, MessageHandler handler) {
  asio::post(strand_, [self = shared_from_this(), filter = std::move(filter), handler = std::move(handler)] {
    if (!self->accepted_ || self->stopping_) return;
    self->subscriptions_.insert_or_assign(filter, handler);
    // Identifiers 1 to 65535, round and round: a SUBACK is only checked.
    if (++self->last_packet_id_ == 0) self->last_packet_id_ = 1;
    AppendSubscribe(self->outgoing_, self->last_packet_id_, filter);
    self->FlushFromOutside();
  });
}

void MqttClient::Publish(std::string topic, std::string payload) {
  asio::post(strand_, [self = shared_from_this(), topic = std::move(topic), payload = std::move(payload)] {
    if (!self->accepted_ || self->stopping_) return;
    AppendPublish(self->outgoing_, topic, payload);
    self->FlushFromOutside();
  });
}

void MqttClient::Stop() {
  if (stopping_.exchange(true)) return;
  if (!started_) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->Disarm();
    self->Wake();
  });
  if (strand_.running_in_this_thread()) return;
  // The loop closes the connection within the grace time; the margin covers
  // the loop's own delay in getting to it.
  SleepFor(clock_, settings_.stop_grace + std::chrono::milliseconds(250), done_.get_token());
}

asio::awaitable<void> MqttClient::Run() {
  auto self = shared_from_this();
  bool ever_connected = false;
  seconds backoff{1};
  while (!stopping_) {
    if (co_await Session()) {
      ever_connected = true;
      // A connection that is dropped at once and again is not retried
      // faster than once a second.
      backoff = seconds(1);
    }
    if (stopping_) break;
    seconds wait = settings_.first_connect_retry;
    if (ever_connected) {
      wait = backoff;
      backoff = std::min(backoff * 2, settings_.max_reconnect_wait);
    }
    if (!co_await timer_.Wait(wait)) continue;  // a Stop woke it
  }
  done_.request_stop();
}

asio::awaitable<std::optional<asio::ip::address>> MqttClient::ResolveHost() {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings_.host, ec);
  if (!ec) co_return address;
  // A printer entered by name: only then is the resolver (and the one
  // thread asio keeps for it) involved.
  asio::ip::tcp::resolver resolver(strand_);
  auto results = co_await resolver.async_resolve(settings_.host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint().address();
}

void MqttClient::Wake() {
  if (waiting_on_ != nullptr) waiting_on_->cancel();
}

void MqttClient::ArmFor(SteadyTime until) {
  if (alarm_ == until) return;
  alarm_ = until;
  timer_.Arm(until).async_wait([weak = weak_from_this(), until](boost::system::error_code) {
    // A wait that a new deadline or the end of the attempt cut short wakes
    // nothing; the clock tells them from the deadline reached.
    auto self = weak.lock();
    if (self != nullptr && self->alarm_ == until && self->clock_.Now() >= until) self->Wake();
  });
}

void MqttClient::Disarm() {
  alarm_.reset();
  timer_.Cancel();
}

asio::awaitable<MqttClient::Ready> MqttClient::WaitReady(asio::ip::tcp::socket& socket, bool want_write,
                                                         SteadyTime until) {
  using W = asio::socket_base;
  // A wait for every report: one operation on the socket. The deadline's
  // alarm stays armed across waits (it moves a few times a minute, reports
  // come every second), and it and Wake end the wait by cancelling it, so
  // that no other operation starts and is cancelled per report.
  ArmFor(until);
  waiting_on_ = &socket;
  struct Done {
    asio::ip::tcp::socket*& waiting_on;
    ~Done() { waiting_on = nullptr; }
  } done{waiting_on_};
  if (want_write) {
    auto [order, read, write] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(W::wait_read, asio::deferred),
                                                         socket.async_wait(W::wait_write, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return read ? Ready::kWoken : Ready::kRead;
    co_return write ? Ready::kWoken : Ready::kWrite;
  }
  boost::system::error_code ec;
  co_await socket.async_wait(W::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? Ready::kWoken : Ready::kRead;
}

asio::awaitable<bool> MqttClient::Session() {
  accepted_ = false;
  failure_.reset();
  ping_due_.reset();
  subscriptions_.clear();
  outgoing_.clear();
  outgoing_sent_ = 0;
  write_blocked_ = false;
  read_wants_write_ = false;
  reader_.emplace(settings_.max_packet_bytes);
  auto failed = [this](MqttFailure failure) {
    if (!stopping_ && handlers_.failed) handlers_.failed(failure);
  };
  const SteadyTime give_up = clock_.Now() + settings_.connect_timeout;
  const std::optional<asio::ip::address> address = co_await ResolveHost();
  if (!address) failed(MqttFailure::kNoAnswer);
  if (!address || stopping_) co_return false;

  // A fresh socket and TLS state per attempt: nothing of a broken
  // connection (TLS state, queued packets) can reach the next one.
  const asio::ip::tcp::endpoint broker(*address, settings_.port);
  asio::ip::tcp::socket socket(strand_);
  boost::system::error_code ec;
  socket.open(broker.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return false;
  const int fd = socket.native_handle();
  const bool connected_at_once = ::connect(fd, broker.data(), broker.size()) == 0;
  if (!connected_at_once && errno != EINPROGRESS) {
    failed(TcpFailure(errno));
    co_return false;
  }
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(settings_.tls ? SSL_new(settings_.tls.get()) : nullptr, SSL_free);
  BIO* bio = ssl ? NewSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    failed(MqttFailure::kTlsFailed);
    co_return false;
  }
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());
  // A packet goes out record by record, and its bytes may move in the
  // buffer (more packets queued behind it) while TLS waits for the socket.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Server names are host names; an address is not sent as one.
  asio::ip::make_address(settings_.host, ec);
  if (ec) SSL_set_tlsext_host_name(ssl.get(), settings_.host.c_str());
  ssl_ = ssl.get();
  struct Forget {
    SSL*& ssl;
    ~Forget() { ssl = nullptr; }
  } forget{ssl_};

  bool tcp_up = connected_at_once;
  bool tls_up = false;
  bool disconnecting = false;
  bool goodbye = false;  // the DISCONNECT has gone out
  SteadyTime grace_end{};
  SteadyTime planned_wake = SteadyTime::max();  // when the last wait was to end at the latest
  bool was_accepted = false;
  // The keep-alive step runs on its own beat: a broker that reports every
  // second never leaves the socket quiet, yet it wants to hear from us.
  const nanoseconds tick = std::min<nanoseconds>(kKeepAliveTick, nanoseconds(settings_.keep_alive) / 4);
  SteadyTime next_tick = clock_.Now() + tick;
  last_sent_ = last_received_ = clock_.Now();
  // What the last wait saw; a connection made at once goes on to TLS.
  Ready ready = tcp_up ? Ready::kWrite : Ready::kWoken;

  for (;;) {
    if (ready != Ready::kWoken) {
      if (!tcp_up && ready == Ready::kWrite) {
        if (const int error = TcpError(fd); error != 0) {
          failure_ = TcpFailure(error);
          break;
        }
        tcp_up = true;
      }
      if (tcp_up && !tls_up && Handshake()) {
        tls_up = true;
        AppendConnect(outgoing_, {.client_id = settings_.client_id,
                                  .username = settings_.username,
                                  .password = settings_.password,
                                  .clean_session = true,
                                  .keep_alive_seconds = static_cast<uint16_t>(settings_.keep_alive.count())});
      }
      if (tls_up) {
        // Both, whichever readiness woke the loop: a wait that saw both
        // tells only one.
        ReadAvailable();
        Flush();
        if (accepted_) was_accepted = true;
      }
    }
    if (failure_) break;
    const SteadyTime now = clock_.Now();
    // Up well after the time the loop was to be up at: the loop was held up,
    // or the clock moved on in one step. The answer to a ping may be waiting
    // unread, so it gets its full time again from now.
    if (ping_due_ && now - planned_wake > kLateWake) ping_due_ = std::max(*ping_due_, now + settings_.ping_timeout);
    if (stopping_ && !disconnecting) {
      disconnecting = true;
      grace_end = now + settings_.stop_grace;
      // A DISCONNECT goes out first if there is a connection to say it on.
      if (!accepted_) break;
      AppendDisconnect(outgoing_);
      Flush();
      ready = Ready::kWoken;
      continue;
    }
    if (disconnecting && outgoing_sent_ == outgoing_.size()) {
      goodbye = true;
      break;
    }
    if (disconnecting && now >= grace_end) break;
    if (!accepted_ && now >= give_up) {
      failure_ = MqttFailure::kNoAnswer;
      break;
    }
    if (accepted_ && !disconnecting && now >= next_tick) {
      KeepAlive(now);
      next_tick = now + tick;
      ready = Ready::kWoken;
      continue;
    }
    if (ping_due_ && now >= *ping_due_) {
      failure_ = MqttFailure::kNoAnswer;
      break;
    }
    SteadyTime until = accepted_ ? next_tick : give_up;
    if (ping_due_) until = std::min(until, *ping_due_);
    if (disconnecting) until = std::min(until, grace_end);
    // Until TCP is up only writability tells anything: it comes with the
    // outcome of the connection attempt.
    planned_wake = until;
    ready = co_await WaitReady(socket, !tcp_up || write_blocked_ || read_wants_write_, until);
  }
  if (goodbye) {
    // One attempt, no waiting: a broker that never answers the closure must
    // not hold the connection open.
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
  }
  socket.shutdown(asio::socket_base::shutdown_both, ec);
  Disarm();  // the last wait's alarm goes with the attempt
  was_accepted = was_accepted || accepted_;
  accepted_ = false;
  subscriptions_.clear();
  if (failure_) failed(*failure_);
  if (was_accepted && !stopping_ && handlers_.lost) handlers_.lost();
  co_return was_accepted;
}

bool MqttClient::Handshake() {
  ERR_clear_error();
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) {
    write_blocked_ = false;
    return true;
  }
  switch (SSL_get_error(ssl_, done)) {
    case SSL_ERROR_WANT_READ:
      write_blocked_ = false;
      break;
    case SSL_ERROR_WANT_WRITE:
      write_blocked_ = true;
      break;
    default:
      // Something else answered, or the peer hung up during the handshake.
      failure_ = MqttFailure::kTlsFailed;
  }
  return false;
}

void MqttClient::ReadAvailable() {
  char chunk[kReadChunk];
  read_wants_write_ = false;
  do {
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
          break;
        case SSL_ERROR_WANT_WRITE:
          read_wants_write_ = true;
          break;
        default:
          // The end of the stream, a reset or a broken record: the broker's
          // doing either way.
          failure_ = MqttFailure::kClosedByBroker;
      }
      return;
    }
    last_received_ = clock_.Now();
    std::string_view input(chunk, static_cast<size_t>(n));
    while (!input.empty() && !failure_) {
      Result<std::optional<MqttPacket>> packet = reader_->Next(input);
      if (!packet) {
        if (packet.error().code() == ErrorCode::kRefused) {
          // Reported as the broker's doing: it sent what no printer sends.
          Logf("MQTT paketi çok büyük, bağlantı kesildi (%s)", settings_.host);
        }
        failure_ = MqttFailure::kClosedByBroker;
      } else if (*packet) {
        Handle(**packet);
      }
    }
    // TLS takes one record at a time from the socket, whose readiness
    // tells of the next; only what TLS holds already is read on here.
  } while (!failure_ && SSL_has_pending(ssl_) == 1);
}

void MqttClient::Handle(const MqttPacket& packet) {
  // Anything the broker breaks the protocol with ends the connection, as
  // the broker's doing.
  auto broken = [this] { failure_ = MqttFailure::kClosedByBroker; };
  if (!accepted_) {
    // The broker's first packet answers the CONNECT.
    Result<MqttConnack> connack = ReadConnack(packet);
    if (!connack) return broken();
    if (connack->return_code != 0) {
      failure_ = ConnackRefusal(connack->return_code);
      return;
    }
    accepted_ = true;
    if (!stopping_ && handlers_.connected) handlers_.connected();
    return;
  }
  switch (packet.type) {
    case MqttPacketType::kPublish: {
      Result<MqttPublish> publish = ReadPublish(packet);
      if (!publish) return broken();
      Deliver(*publish);
      // Subscriptions ask for QoS 0, which a broker may not exceed; one that
      // does gets the answers its QoS expects, so it has no cause to resend.
      if (publish->qos == 1) AppendAcknowledgement(outgoing_, MqttPacketType::kPuback, publish->packet_id);
      if (publish->qos == 2) AppendAcknowledgement(outgoing_, MqttPacketType::kPubrec, publish->packet_id);
      return;
    }
    case MqttPacketType::kPubrel: {
      Result<uint16_t> id = ReadAcknowledgement(packet);
      if (!id) return broken();
      AppendAcknowledgement(outgoing_, MqttPacketType::kPubcomp, *id);
      return;
    }
    case MqttPacketType::kPingresp:
      if (!ReadPingresp(packet).ok()) return broken();
      ping_due_.reset();
      return;
    case MqttPacketType::kSuback:
      if (!ReadSuback(packet)) return broken();
      return;
    case MqttPacketType::kPuback:
    case MqttPacketType::kPubrec:
    case MqttPacketType::kPubcomp:
    case MqttPacketType::kUnsuback:
      // Answers to nothing this client sends: harmless when well formed.
      if (!ReadAcknowledgement(packet)) return broken();
      return;
    default:
      return broken();  // a second CONNACK
  }
}

void MqttClient::Deliver(const MqttPublish& publish) {
  if (stopping_) return;
  for (const auto& [filter, handler] : subscriptions_) {
    if (MqttTopicMatches(filter, publish.topic)) handler(publish.payload);
  }
}

void MqttClient::Flush() {
  if (failure_) return;
  while (outgoing_sent_ < outgoing_.size()) {
    ERR_clear_error();
    const size_t left = outgoing_.size() - outgoing_sent_;
    const int n = SSL_write(ssl_, outgoing_.data() + outgoing_sent_, static_cast<int>(std::min<size_t>(left, INT_MAX)));
    if (n > 0) {
      outgoing_sent_ += static_cast<size_t>(n);
      last_sent_ = clock_.Now();
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_WRITE:
        write_blocked_ = true;
        return;
      case SSL_ERROR_WANT_READ:
        return;  // the reads of the loop move it on
      default:
        failure_ = MqttFailure::kClosedByBroker;
        return;
    }
  }
  write_blocked_ = false;
  outgoing_sent_ = 0;
  if (outgoing_.capacity() > kKeptOutgoingBytes) {
    std::string().swap(outgoing_);
  } else {
    outgoing_.clear();
  }
}

void MqttClient::FlushFromOutside() {
  Flush();
  if (failure_ || write_blocked_) Wake();
}

void MqttClient::KeepAlive(SteadyTime now) {
  if (ping_due_) return;
  // A ping when either side has been quiet for an interval: the broker
  // times what we send, and a broker that has said nothing that long may be
  // gone.
  if (now - last_sent_ < settings_.keep_alive && now - last_received_ < settings_.keep_alive) return;
  AppendPingreq(outgoing_);
  ping_due_ = now + settings_.ping_timeout;
  Flush();
}

}  // namespace vigla
