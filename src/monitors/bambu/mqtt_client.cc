#include "monitors/bambu/mqtt_client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>

#include "base/event_loop.h"
#include "base/log.h"

namespace vigla {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// How often a connection's keep-alive bookkeeping runs at most; the pings
// it sends are due every keep-alive interval, and the broker waits half an
// interval more, so a quarter of one late is harmless.
constexpr nanoseconds kKeepAliveTick = seconds(5);

// libmosquitto tells of its pings only in its debug log lines.
constexpr std::string_view kPingSent = " sending PINGREQ";
constexpr std::string_view kPingAnswered = " received PINGRESP";
// ... and of every whole packet it received, in the same way.
constexpr std::string_view kReceived = " received ";

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // libmosquitto writes TLS records with plain write(), which raises
    // SIGPIPE when the broker has gone; the agent wants the error value.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// The socket's state as poll sees it, without waiting.
short PollNow(int fd) {
  pollfd p{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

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

// CONNACK codes 4 and 5 of MQTT 3.1.1: bad user name or password, not
// authorised.
MqttFailure Refusal(int code) {
  return code == 4 || code == 5 ? MqttFailure::kRefusedCredentials : MqttFailure::kClosedByBroker;
}

}  // namespace

std::shared_ptr<MqttClient> MqttClient::Create(asio::any_io_executor executor, const Clock& clock,
                                               MqttSettings settings, Handlers handlers) {
  InitLibraryOnce();
  return std::shared_ptr<MqttClient>(
      new MqttClient(std::move(executor), clock, std::move(settings), std::move(handlers)));
}

MqttClient::MqttClient(asio::any_io_executor executor, const Clock& clock, MqttSettings settings, Handlers handlers)
    : strand_(MakeLoopStrand(executor)),
      clock_(clock),
      settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      timer_(strand_, clock) {}

mosquitto* MqttClient::NewConnection() {
  mosquitto* mosq = mosquitto_new(settings_.client_id.c_str(), /*clean_session=*/true, this);
  if (mosq == nullptr) return nullptr;
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(mosq, settings_.username.c_str(), settings_.password.c_str());
  if (settings_.tls) {
    // The context is used as it is: libmosquitto's defaults would demand a
    // certificate authority to check the printer against.
    mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, settings_.tls.get());
  }
  mosquitto_connect_callback_set(mosq, &MqttClient::OnConnect);
  mosquitto_message_callback_set(mosq, &MqttClient::OnMessage);
  mosquitto_log_callback_set(mosq, &MqttClient::OnLog);
  return mosq;
}

void MqttClient::Start() {
  if (started_.exchange(true)) return;
  SpawnDetached(strand_, Run(), "MQTT istemcisi");
}

void MqttClient::Subscribe(std::string filter, MessageHandler handler) {
  asio::post(strand_, [self = shared_from_this(), filter = std::move(filter), handler = std::move(handler)] {
    if (!self->accepted_) return;
    self->subscriptions_.insert_or_assign(filter, handler);
    mosquitto_subscribe(self->mosq_, nullptr, filter.c_str(), 0);
    self->Wake();
  });
}

void MqttClient::Publish(std::string topic, std::string payload) {
  asio::post(strand_, [self = shared_from_this(), topic = std::move(topic), payload = std::move(payload)] {
    if (!self->accepted_) return;
    mosquitto_publish(self->mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    self->Wake();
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

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    client->refusal_ = rc;
    return;
  }
  client->accepted_ = true;
  if (!client->stopping_ && client->handlers_.connected) client->handlers_.connected();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->stopping_) return;
  std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  for (const auto& [filter, handler] : client->subscriptions_) {
    bool matches = false;
    if (mosquitto_topic_matches_sub(filter.c_str(), message->topic, &matches) == MOSQ_ERR_SUCCESS && matches) {
      handler(payload);
    }
  }
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_DEBUG) return;
  auto* client = static_cast<MqttClient*>(self);
  const std::string_view line(text);
  if (line.find(kReceived) != std::string_view::npos) client->unfinished_bytes_ = 0;
  if (line.ends_with(kPingSent)) {
    if (!client->ping_sent_) client->ping_sent_ = client->clock_.Now();
  } else if (line.ends_with(kPingAnswered)) {
    client->ping_sent_.reset();
  }
}

long MqttClient::OnTlsRead(bio_st* bio, int operation, const char* /*data*/, size_t /*length*/, int /*argi*/,
                           long /*argl*/, int ret, size_t* processed) {
  if (operation != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || processed == nullptr) return ret;
  auto* client = static_cast<MqttClient*>(static_cast<void*>(BIO_get_callback_arg(bio)));
  client->unfinished_bytes_ += *processed;
  if (client->unfinished_bytes_ <= client->settings_.max_packet_bytes) return ret;
  // The read fails here, inside the library's read call, which would
  // otherwise go on for as long as the broker keeps sending.
  client->oversized_ = true;
  *processed = 0;
  return -1;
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

asio::awaitable<std::string> MqttClient::ResolveHost() {
  boost::system::error_code ec;
  asio::ip::make_address(settings_.host, ec);
  if (!ec) co_return settings_.host;
  // A name: resolved here, on the loop's resolver, so that libmosquitto's
  // own look-up (which would block the loop) only ever sees an address.
  asio::ip::tcp::resolver resolver(strand_);
  auto results = co_await resolver.async_resolve(settings_.host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::string();
  co_return results.begin()->endpoint().address().to_string();
}

bool MqttClient::HandshakeDone() const {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
  return ssl == nullptr || SSL_is_init_finished(ssl);
}

bool MqttClient::WantWrite() const {
  if (!HandshakeDone()) return SSL_want_write(static_cast<SSL*>(mosquitto_ssl_get(mosq_)));
  return mosquitto_want_write(mosq_);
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

asio::awaitable<MqttClient::Ready> MqttClient::WaitReady(asio::posix::stream_descriptor& socket, bool want_write,
                                                         SteadyTime until) {
  using W = asio::posix::descriptor_base;
  // A wait for every report: one operation on the socket. The deadline's
  // alarm stays armed across waits (it moves a few times a minute, reports
  // come every second), and it and Wake end the wait by cancelling it, so
  // that no other operation starts and is cancelled per report.
  ArmFor(until);
  waiting_on_ = &socket;
  struct Done {
    asio::posix::stream_descriptor*& waiting_on;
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
  refusal_.reset();
  ping_sent_.reset();
  subscriptions_.clear();
  unfinished_bytes_ = 0;
  counting_ = false;
  oversized_ = false;
  auto failed = [this](MqttFailure failure) {
    if (!stopping_ && handlers_.failed) handlers_.failed(failure);
  };
  const SteadyTime give_up = clock_.Now() + settings_.connect_timeout;
  const std::string address = co_await ResolveHost();
  if (address.empty()) failed(MqttFailure::kNoAnswer);
  if (address.empty() || stopping_) co_return false;
  // A fresh libmosquitto object per attempt: nothing of a broken connection
  // (TLS state, queued packets) can reach the next one.
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> connection(NewConnection(), mosquitto_destroy);
  if (connection == nullptr) co_return false;
  mosq_ = connection.get();
  struct Forget {
    mosquitto*& mosq;
    ~Forget() { mosq = nullptr; }
  } forget{mosq_};
  errno = 0;
  const int started =
      mosquitto_connect_async(mosq_, address.c_str(), settings_.port, static_cast<int>(settings_.keep_alive.count()));
  // The library's first TLS write goes out as it connects: on a peer as near
  // as loopback it can take the connection's error from the socket, which
  // then stays only in errno.
  const int connect_error = errno;
  if (started != MOSQ_ERR_SUCCESS) {
    failed(started == MOSQ_ERR_TLS ? MqttFailure::kTlsFailed : TcpFailure(connect_error));
    co_return false;
  }
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) co_return false;
  // The loop watches its own duplicate of libmosquitto's socket: the library
  // closes its descriptor whenever it decides to, and the duplicate keeps
  // that number from being reused under the loop's registration.
  const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return false;
  asio::posix::stream_descriptor socket(strand_, watched);

  bool tcp_up = false;
  bool tls_up = false;
  std::optional<MqttFailure> failure;
  bool disconnecting = false;
  SteadyTime grace_end{};
  bool was_accepted = false;
  // The keep-alive step runs on its own beat: a broker that reports every
  // second never leaves the socket quiet, yet it wants to hear from us.
  const nanoseconds tick = std::min<nanoseconds>(kKeepAliveTick, nanoseconds(settings_.keep_alive) / 4);
  SteadyTime next_tick = clock_.Now() + tick;
  auto closed = [&] { return mosquitto_socket(mosq_) != fd; };

  // Every way out of the loop leaves the socket shut down; the library
  // object and the watched duplicate are closed when the attempt ends.
  while (!closed()) {
    if (stopping_ && !disconnecting) {
      disconnecting = true;
      grace_end = clock_.Now() + settings_.stop_grace;
      // A DISCONNECT goes out first if there is a connection to say it on.
      if (!accepted_ || mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) break;
      continue;
    }
    const SteadyTime now = clock_.Now();
    if (!accepted_ && now >= give_up) {
      failure = MqttFailure::kNoAnswer;
      break;
    }
    if (disconnecting && now >= grace_end) break;
    if (accepted_ && now >= next_tick) {
      mosquitto_loop_misc(mosq_);
      next_tick = now + tick;
      continue;
    }
    if (ping_sent_ && now - *ping_sent_ >= settings_.ping_timeout) {
      failure = MqttFailure::kNoAnswer;
      break;
    }
    SteadyTime until = accepted_ ? next_tick : give_up;
    if (ping_sent_) until = std::min(until, *ping_sent_ + settings_.ping_timeout);
    if (disconnecting) until = std::min(until, grace_end);
    // Until TCP is up only writability tells anything: it comes with the
    // outcome of the connection attempt.
    const Ready ready = co_await WaitReady(socket, !tcp_up || WantWrite(), until);
    if (ready == Ready::kWoken) continue;
    if (!tcp_up) {
      if (ready != Ready::kWrite) continue;
      if (const int error = TcpError(watched); error != 0) {
        failure = TcpFailure(error == ENOTCONN ? connect_error : error);
        break;
      }
      tcp_up = true;
    }
    if (!HandshakeDone()) {
      // libmosquitto advances its TLS handshake from its read call.
      mosquitto_loop_read(mosq_, 1);
      // A peer that hangs up during the handshake leaves the socket ready
      // for ever while the library keeps waiting: a failed attempt.
      if (!closed() && !HandshakeDone() && (PollNow(watched) & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
        failure = MqttFailure::kTlsFailed;
        break;
      }
      continue;
    }
    tls_up = true;
    if (!counting_) {
      if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_)); ssl != nullptr) {
        BIO* from_broker = SSL_get_rbio(ssl);
        BIO_set_callback_arg(from_broker, static_cast<char*>(static_cast<void*>(this)));
        BIO_set_callback_ex(from_broker, &MqttClient::OnTlsRead);
      }
      counting_ = true;
    }
    if (ready == Ready::kRead) {
      mosquitto_loop_read(mosq_, 1);
      if (oversized_) {
        // Reported as the broker's doing: it sent what no printer sends.
        Logf("MQTT paketi çok büyük, bağlantı kesildi (%s)", settings_.host);
        failure = MqttFailure::kClosedByBroker;
        break;
      }
    } else {
      mosquitto_loop_write(mosq_, 1);
    }
    if (accepted_) was_accepted = true;
    if (refusal_) {
      failure = Refusal(*refusal_);
      break;
    }
  }
  // The library closed the connection: during the handshake a TLS error,
  // later the broker's doing.
  if (!failure && closed()) failure = tls_up ? MqttFailure::kClosedByBroker : MqttFailure::kTlsFailed;
  ::shutdown(watched, SHUT_RDWR);
  Disarm();  // the last wait's alarm goes with the attempt
  was_accepted = was_accepted || accepted_;
  accepted_ = false;
  subscriptions_.clear();
  if (failure) failed(*failure);
  if (was_accepted && !stopping_ && handlers_.lost) handlers_.lost();
  co_return was_accepted;
}

}  // namespace vigla
