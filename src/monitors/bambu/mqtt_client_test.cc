#include "monitors/bambu/mqtt_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/occurrences.h"
#include "base/testing/temp_dir.h"
#include "jobfiles/testing/test_certificate.h"
#include "tools/bambu_sim/mosquitto_broker.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "31415926";

// The client hands this context to libmosquitto without the library's defaults, so the verify mode
// set here is the one that applies.
std::shared_ptr<SSL_CTX> AnyCertificate() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// What one client saw, filled in on the loop's thread.
struct Seen {
  std::atomic<int> connected{0};
  std::atomic<int> lost{0};
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<MqttFailure> failures;

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::vector<MqttFailure> Failures() {
    std::lock_guard lock(mu);
    return failures;
  }
};

class MqttClientTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test's body, but TearDown still runs, then with no clients
  // to stop.
  void SetUp() override {
    auto broker = sim::MosquittoBroker::StartOnePrinter(kCode);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
  }
  // Stopping a client that its test has already stopped returns at once.
  void TearDown() override {
    for (auto& client : clients_) client->Stop();
  }

  // Leaves the timings at their defaults, which the tests count with: 10 s between first attempts,
  // 30 s for an attempt, 120 s as the longest reconnect wait. The id is also what tests look for
  // in the broker's log.
  MqttSettings Settings(std::string id, std::string password = kCode) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = broker_->Port();
    s.client_id = std::move(id);
    s.username = "bblp";
    s.password = std::move(password);
    s.tls = AnyCertificate();
    return s;
  }

  // A client that subscribes to `topic` on every connection.
  std::shared_ptr<MqttClient> Subscriber(MqttSettings settings, Seen& seen, std::string topic) {
    // The handlers must exist before the client does, so they share this holder, which is filled
    // after Create and before Start. It is a weak pointer because the client owns its handlers; a
    // strong one would keep the client alive for ever.
    auto self = std::make_shared<std::weak_ptr<MqttClient>>();
    MqttClient::Handlers handlers;
    handlers.connected = [&seen, self, topic] {
      ++seen.connected;
      if (auto client = self->lock()) {
        client->Subscribe(topic, [&seen](std::string_view payload) {
          std::lock_guard lock(seen.mu);
          seen.messages.emplace_back(payload);
        });
      }
    };
    handlers.lost = [&seen] { ++seen.lost; };
    auto client = MqttClient::Create(loop_.Executor(), clock_, std::move(settings), std::move(handlers));
    *self = client;
    clients_.push_back(client);
    return client;
  }

  std::shared_ptr<MqttClient> Plain(MqttSettings settings, Seen& seen) {
    MqttClient::Handlers handlers;
    handlers.connected = [&seen] { ++seen.connected; };
    handlers.lost = [&seen] { ++seen.lost; };
    handlers.failed = [&seen](MqttFailure failure) {
      std::lock_guard lock(seen.mu);
      seen.failures.push_back(failure);
    };
    auto client = MqttClient::Create(loop_.Executor(), clock_, std::move(settings), std::move(handlers));
    clients_.push_back(client);
    return client;
  }

  // True once the client waits for an alarm at that time (its retry wait).
  bool AlarmAt(SteadyTime t) {
    // The client arms its timer on the loop's thread, so a test that advanced the clock without
    // this check could move the start of the wait and with it the expected time.
    return Eventually([&] { return clock_.NextAlarm() == t; });
  }

  bool Subscribed(const std::string& id) {
    return testing::Occurrences(broker_->Log(), "Received SUBSCRIBE from " + id) > 0;
  }

  // Moves the fake clock in small steps until the condition holds.
  template <typename Pred>
  bool AdvanceUntil(Pred pred, std::chrono::seconds most) {
    // Each step gives the loop up to 20 x 5 ms of real time for its socket work before a fake
    // second passes. With `most` at 130 s that makes 131 steps, about 13 s of real time at worst.
    for (std::chrono::seconds done{0}; done <= most; done += 1s) {
      for (int i = 0; i < 20; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
      }
      clock_.Advance(1s);
    }
    // The last advance may just have set off the attempt that fulfils the condition.
    return Eventually(pred);
  }

  // Members are destroyed in reverse order: the clients go before the clock they hold by
  // reference, and the loop goes last.
  EventLoop loop_{1};
  FakeClock clock_;
  std::unique_ptr<sim::MosquittoBroker> broker_;
  std::vector<std::shared_ptr<MqttClient>> clients_;
};

TEST_F(MqttClientTest, DeliversMessagesInOrder) {
  Seen sub_seen, pub_seen;
  auto sub = Subscriber(Settings("subscriber"), sub_seen, "device/SN1/report");
  auto pub = Plain(Settings("publisher"), pub_seen);
  sub->Start();
  pub->Start();
  // Publish drops a message while there is no accepted connection, and with QoS 0 a late
  // subscriber misses what was sent earlier, so both sides must be ready.
  ASSERT_TRUE(Eventually([&] { return Subscribed("subscriber") && pub_seen.connected == 1; })) << broker_->Log();
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + "}");
    pub->Publish("device/SN1/report", sent.back());
  }
  pub->Publish("device/OTHER/report", "not for the subscriber");
  // Waits for "at least" so that a surplus message shows up in the comparison below instead of as
  // a time-out.
  ASSERT_TRUE(Eventually([&] { return sub_seen.Messages().size() >= sent.size(); }));
  EXPECT_EQ(sub_seen.Messages(), sent);
  EXPECT_EQ(sub_seen.connected, 1);
  EXPECT_EQ(sub_seen.lost, 0);
}

TEST_F(MqttClientTest, WrongPasswordNeverConnectsAndRetriesEveryTenSeconds) {
  Seen seen;
  auto client = Plain(Settings("intruder", "00000000"), seen);
  client->Start();
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "not authorised") == 1; }))
      << broker_->Log();
  ASSERT_TRUE(AlarmAt(clock_.Now() + 10s));
  clock_.Advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testing::Occurrences(broker_->Log(), "not authorised"), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "not authorised") == 2; }))
      << broker_->Log();
  EXPECT_EQ(seen.connected, 0);
}

// The client keeps the port it was given while the broker was down, so this also relies on the
// broker returning on the same port.
TEST_F(MqttClientTest, RetriesTheFirstConnectionEveryTenSeconds) {
  broker_->Stop();
  Seen seen;
  auto client = Plain(Settings("early"), seen);
  client->Start();
  // The first attempt finds nothing; the next one is due in 10 s.
  ASSERT_TRUE(AlarmAt(clock_.Now() + 10s));
  ASSERT_TRUE(broker_->Restart().ok());
  clock_.Advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.connected, 0);
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return seen.connected == 1; })) << broker_->Log();
}

TEST_F(MqttClientTest, ReconnectsAfterTheBrokerRestartsAndSubscribesAgain) {
  Seen seen, pub_seen;
  auto client = Subscriber(Settings("survivor"), seen, "device/SN1/report");
  client->Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed("survivor"); })) << broker_->Log();

  broker_->Stop();
  // The loss must be seen before the restart, so that the second connection counted below is a new
  // one.
  ASSERT_TRUE(Eventually([&] { return seen.lost == 1; }));
  ASSERT_TRUE(broker_->Restart().ok());
  // The first retry is due after 1 s, then the waits double; 130 s outlasts even the longest
  // single wait of 120 s.
  ASSERT_TRUE(AdvanceUntil([&] { return seen.connected == 2; }, 130s)) << broker_->Log();
  ASSERT_TRUE(Eventually([&] { return Subscribed("survivor"); }));

  auto pub = Plain(Settings("publisher"), pub_seen);
  pub->Start();
  ASSERT_TRUE(Eventually([&] { return pub_seen.connected == 1; }));
  pub->Publish("device/SN1/report", "after the restart");
  EXPECT_TRUE(Eventually([&] { return seen.Messages() == std::vector<std::string>{"after the restart"}; }));
}

// A peer that accepts TCP connections and never says a word.
class SilentServer {
 public:
  // The address is zeroed, so bind gets port 0 and the system picks a free one, which getsockname
  // then reads back.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // 200,000 µs is 200 ms; on a listening socket the receive time-out also limits accept.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // Accepts one waiting connection; -1 if none came within 200 ms.
  int Accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      timeval tv{0, 200000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Kept open until the server is destroyed, so an end of stream can only come from the
      // client.
      accepted_.push_back(c);
    }
    return c;
  }
  // True when the client has closed the connection.
  static bool Closed(int c) {
    // What the client has sent, such as the start of its TLS handshake, must be read away before
    // the end of the stream shows.
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;  // nothing more within the time-out: still open
    }
  }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> accepted_;
};

// A TLS server context with the process's throw-away certificate, for the
// hostile broker below.
std::shared_ptr<SSL_CTX> ServerContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const testing::TestCertificate& cert = testing::ThrowAwayCertificate();
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x509), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

// The MQTT remaining-length field for a length.
std::string RemainingLength(size_t length) {
  std::string out;
  do {
    char byte = static_cast<char>(length % 128);
    length /= 128;
    if (length > 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (length > 0);
  return out;
}

// A broker at the printer's address that accepts the client and then
// announces a report of 250 MiB and sends it: the client keeps no more of it
// than its limit before it ends the connection.
TEST_F(MqttClientTest, AHugeAnnouncedPacketEndsTheConnectionAtTheLimitNotAtItsLength) {
  SilentServer server;
  MqttSettings settings = Settings("guarded");
  settings.port = server.Port();
  Seen seen;
  Subscriber(settings, seen, "device/+/report")->Start();
  int fd = -1;
  ASSERT_TRUE(Eventually([&] { return (fd = server.Accept()) >= 0; }));
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::shared_ptr<SSL_CTX> ctx = ServerContext();
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_accept(ssl.get()), 1);
  char connect[4096];
  ASSERT_GT(SSL_read(ssl.get(), connect, sizeof connect), 0);
  ASSERT_GT(SSL_write(ssl.get(), "\x20\x02\x00\x00", 4), 0);  // CONNACK, accepted
  ASSERT_TRUE(Eventually([&] { return seen.connected == 1; }));

  const std::string topic = "device/S1/report";
  constexpr size_t kAnnounced = size_t{250} << 20;
  const std::string header = "\x30" + RemainingLength(kAnnounced) + std::string(1, '\0') +
                             std::string(1, static_cast<char>(topic.size())) + topic;
  ASSERT_GT(SSL_write(ssl.get(), header.data(), static_cast<int>(header.size())), 0);
  const std::string chunk(16384, 'x');
  size_t sent = header.size();
  while (sent < kAnnounced && SSL_write(ssl.get(), chunk.data(), static_cast<int>(chunk.size())) > 0) {
    sent += chunk.size();
  }
  // What the socket buffers took in besides is far from the announced length.
  EXPECT_LT(sent, size_t{32} << 20);
  EXPECT_TRUE(Eventually([&] { return seen.lost == 1; }));
  EXPECT_TRUE(seen.Messages().empty());
}

// A TLS broker of our own at the printer's address, for what the real one
// never sends: it takes the client's CONNECT, accepts it, and then sends
// whatever bytes a test gives it.
class ScriptedBroker {
 public:
  ScriptedBroker() : ctx_(ServerContext()), ssl_(nullptr, SSL_free) {}
  uint16_t Port() const { return server_.Port(); }

  // Takes the client's connection and CONNECT and answers it with `connack`.
  bool Accept(std::string_view connack = std::string_view("\x20\x02\x00\x00", 4)) {
    int fd = -1;
    if (!Eventually([&] { return (fd = server_.Accept()) >= 0; })) return false;
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd);
    if (SSL_accept(ssl_.get()) != 1) return false;
    char connect[4096];
    if (SSL_read(ssl_.get(), connect, sizeof connect) <= 0 || connect[0] != '\x10') return false;
    return Write(connack);
  }
  bool Write(std::string_view bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads what the client sends until it contains `wanted`; false when the
  // client stops sending or hangs up first.
  bool ReadUntil(std::string_view wanted) {
    char buf[4096];
    while (received_.find(wanted) == std::string::npos) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // True once the client has ended the connection.
  bool Ended() {
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), n);
      // A closure alert, a TCP end without one, or a reset; not the read's
      // time-out.
      return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SSL ||
             (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // What the client has sent since its CONNECT, as far as it has come.
  const std::string& Received() {
    char buf[4096];
    pollfd ready{SSL_get_fd(ssl_.get()), POLLIN, 0};
    while (SSL_pending(ssl_.get()) > 0 || (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0)) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }

 private:
  SilentServer server_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  std::string received_;
};

// Whatever a broker sends that breaks the protocol ends the connection at
// once, as the broker's doing; a packet announced above the limit does so
// at its header, whatever follows it or does not: the client never waits
// for a body that it would have to keep.
TEST_F(MqttClientTest, ABrokerThatBreaksTheProtocolIsLeftAtOnce) {
  TempDir dir;
  SetupLog(dir.File("vigla.log"));
  const std::string topic = "device/S1/report";
  const std::string huge_header = "\x30" + RemainingLength(size_t{250} << 20) + std::string(1, '\0') +
                                  std::string(1, static_cast<char>(topic.size())) + topic;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"the header of a PUBLISH of 250 MiB, and nothing more", huge_header},
      {"the same with a record of its body", huge_header + std::string(16000, 'x')},
      {"the header of one byte above the limit", "\x30" + RemainingLength((256 << 10) + 1025)},
      {"a packet that only clients send", std::string("\xc0\x00", 2)},
      {"a remaining length of five bytes", std::string("\xd0\x80\x80\x80\x80\x01", 6)},
      {"a second CONNACK", std::string("\x20\x02\x00\x00", 4)},
      {"a PUBLISH whose topic runs past its body", std::string("\x30\x03\x00\x05t", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedBroker broker;
    MqttSettings settings = Settings("guarded");
    settings.port = broker.Port();
    Seen seen;
    auto client = Plain(settings, seen);
    client->Start();
    ASSERT_TRUE(broker.Accept());
    ASSERT_TRUE(Eventually([&] { return seen.connected == 1; }));
    ASSERT_TRUE(broker.Write(c.bytes));
    EXPECT_TRUE(Eventually([&] { return seen.lost == 1; }));
    EXPECT_EQ(seen.Failures(), std::vector{MqttFailure::kClosedByBroker});
    EXPECT_TRUE(broker.Ended());
    client->Stop();
  }
  // Only the packets above the limit are told as such.
  const std::string log = ReadFile(dir.File("vigla.log")).value_or("");
  EXPECT_EQ(testing::Occurrences(log, "MQTT paketi çok büyük, bağlantı kesildi (127.0.0.1)"), 3) << log;
}

// Subscriptions ask for QoS 0; a broker that sends QoS 1 or 2 all the same
// gets its message delivered and the answers it waits for, so that it has
// no cause to send it again.
TEST_F(MqttClientTest, AMessageOfAHigherQosIsDeliveredAndAnswered) {
  ScriptedBroker broker;
  MqttSettings settings = Settings("answering");
  settings.port = broker.Port();
  Seen seen;
  Subscriber(settings, seen, "device/+/report")->Start();
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.ReadUntil("device/+/report"));  // the SUBSCRIBE
  const size_t subscribed = broker.Received().size();
  ASSERT_TRUE(broker.Write(std::string("\x90\x03\x00\x01\x00", 5)));  // SUBACK
  // QoS 1 with identifier 0x1234, QoS 2 with 0x1235, then the PUBREL of the
  // latter.
  ASSERT_TRUE(
      broker.Write(std::string("\x32\x0a\x00\x03"
                               "a/b"
                               "\x12\x34"
                               "one",
                               12)));
  ASSERT_TRUE(
      broker.Write(std::string("\x34\x17\x00\x10"
                               "device/S1/report"
                               "\x12\x35"
                               "two",
                               25)));
  ASSERT_TRUE(broker.Write(std::string("\x62\x02\x12\x35", 4)));
  const std::string answers("\x40\x02\x12\x34\x50\x02\x12\x35\x70\x02\x12\x35", 12);
  ASSERT_TRUE(broker.ReadUntil(answers));
  EXPECT_EQ(broker.Received().substr(subscribed), answers);
  EXPECT_EQ(seen.Messages(), std::vector<std::string>{"two"});  // "a/b" matches no subscription
  EXPECT_EQ(seen.lost, 0);
}

// The keep-alive of a connection whose broker stops answering: a ping once
// the client has been quiet for the interval, and the connection given up
// when its answer is ten seconds late.
TEST_F(MqttClientTest, ABrokerThatLeavesAPingUnansweredIsGivenUp) {
  ScriptedBroker broker;
  MqttSettings settings = Settings("pinging");
  settings.port = broker.Port();
  Seen seen;
  Plain(settings, seen)->Start();
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(Eventually([&] { return seen.connected == 1; }));
  // One second at a time, each step taken in by the client before the next.
  auto step = [&] {
    clock_.Advance(1s);
    return Eventually([&] { return clock_.NextAlarm() && *clock_.NextAlarm() > clock_.Now(); });
  };
  for (int s = 1; s < 60; ++s) ASSERT_TRUE(step());
  EXPECT_EQ(broker.Received().find('\xc0'), std::string::npos);
  ASSERT_TRUE(step());
  ASSERT_TRUE(broker.ReadUntil(std::string("\xc0\x00", 2)));  // PINGREQ
  for (int s = 1; s < 10; ++s) ASSERT_TRUE(step());
  EXPECT_EQ(seen.lost, 0);
  ASSERT_TRUE(step());
  EXPECT_TRUE(Eventually([&] { return seen.lost == 1; }));
  EXPECT_EQ(seen.Failures(), std::vector{MqttFailure::kNoAnswer});
}

// The limit covers the whole attempt: TCP comes up here, but the TLS handshake never gets an
// answer.
TEST_F(MqttClientTest, GivesUpAnAttemptAfterThirtySeconds) {
  SilentServer server;
  MqttSettings settings = Settings("patient");
  settings.port = server.Port();
  Seen seen;
  auto client = Plain(settings, seen);
  client->Start();
  int first = -1;
  ASSERT_TRUE(Eventually([&] { return (first = server.Accept()) >= 0; }));
  // The clock has stood still since the attempt began, so 29 s leaves exactly one second of the
  // limit.
  clock_.Advance(29s);
  EXPECT_FALSE(SilentServer::Closed(first));
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return SilentServer::Closed(first); }));
  // Giving up must not lead straight to another attempt; the next one is due only 10 s later.
  EXPECT_EQ(server.Accept(), -1);
  ASSERT_TRUE(AlarmAt(clock_.Now() + 10s));
  clock_.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return server.Accept() >= 0; }));
  EXPECT_EQ(seen.connected, 0);
}

std::string Describe(const std::vector<MqttFailure>& failures) {
  std::string text = ":";
  for (MqttFailure f : failures) text += " " + std::to_string(static_cast<int>(f));
  return text;
}

// Each way an attempt fails is told apart, so that the owner reads a
// refused access code as such and not as a network fault.
TEST_F(MqttClientTest, TellsWhyAnAttemptFailed) {
  SilentServer silent;
  SilentServer not_tls;
  const uint16_t nothing_there = static_cast<uint16_t>(FreeLoopbackPort());
  struct Case {
    const char* what;
    std::string password;
    uint16_t port;
    std::chrono::seconds wait;  // of the fake clock before the outcome
    MqttFailure expected;
  } cases[] = {
      {"a wrong access code", "00000000", broker_->Port(), 0s, MqttFailure::kRefusedCredentials},
      {"nothing listens", kCode, nothing_there, 0s, MqttFailure::kConnectionRefused},
      {"a peer that never answers", kCode, silent.Port(), 30s, MqttFailure::kNoAnswer},
      {"a peer that answers the handshake with something else", kCode, not_tls.Port(), 0s, MqttFailure::kTlsFailed},
  };
  std::vector<std::unique_ptr<Seen>> seen;
  for (const Case& c : cases) {
    seen.push_back(std::make_unique<Seen>());
    MqttSettings settings = Settings(std::string("failing-") + std::to_string(seen.size()), c.password);
    settings.port = c.port;
    Plain(settings, *seen.back())->Start();
  }
  ASSERT_TRUE(Eventually([&] { return silent.Accept() >= 0; }));
  int accepted = -1;
  ASSERT_TRUE(Eventually([&] { return (accepted = not_tls.Accept()) >= 0; }));
  constexpr std::string_view kNotTls = "HTTP/1.1 400 Bad Request\r\n\r\n";
  ASSERT_EQ(::write(accepted, kNotTls.data(), kNotTls.size()), static_cast<ssize_t>(kNotTls.size()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].wait != 0s) continue;
    EXPECT_TRUE(Eventually([&] { return seen[i]->Failures() == std::vector{cases[i].expected}; }))
        << cases[i].what << Describe(seen[i]->Failures());
  }
  clock_.Advance(30s);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].wait == 0s) continue;
    EXPECT_TRUE(Eventually([&] { return seen[i]->Failures() == std::vector{cases[i].expected}; })) << cases[i].what;
  }
  for (const auto& s : seen) EXPECT_EQ(s->connected, 0);
  for (auto& client : clients_) client->Stop();  // before what their handlers write to goes
}

TEST_F(MqttClientTest, ABrokerThatGoesAwayClosedTheConnection) {
  Seen seen;
  auto client = Plain(Settings("abandoned"), seen);
  client->Start();
  ASSERT_TRUE(Eventually([&] { return seen.connected == 1; }));
  EXPECT_TRUE(seen.Failures().empty());
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return seen.lost == 1; }));
  EXPECT_EQ(seen.Failures(), std::vector{MqttFailure::kClosedByBroker});
}

TEST_F(MqttClientTest, StopSaysGoodbyeAndEndsTheConnection) {
  Seen seen;
  auto client = Plain(Settings("leaver"), seen);
  client->Start();
  ASSERT_TRUE(Eventually([&] { return seen.connected == 1; }));
  client->Stop();
  // A clean DISCONNECT: the broker does not report a lost connection.
  EXPECT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "Client leaver disconnected.") == 1; }))
      << broker_->Log();
  EXPECT_EQ(testing::Occurrences(broker_->Log(), "Client leaver closed its connection"), 0);
  EXPECT_EQ(seen.lost, 0);
  EXPECT_TRUE(seen.Failures().empty());
}

TEST_F(MqttClientTest, StopWhileWaitingToRetryEndsAtOnce) {
  broker_->Stop();
  Seen seen;
  auto client = Plain(Settings("quitter"), seen);
  client->Start();
  ASSERT_TRUE(AlarmAt(clock_.Now() + 10s));
  client->Stop();
  // Checked without Eventually: Stop cancels the retry wait and itself waits for the client's loop
  // to end.
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  ASSERT_TRUE(broker_->Restart().ok());
  // Six retry distances with the broker back up: a client still alive would have connected.
  clock_.Advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.connected, 0);
}

}  // namespace
}  // namespace vigla
