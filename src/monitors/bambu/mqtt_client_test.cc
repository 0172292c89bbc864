#include "monitors/bambu/mqtt_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/occurrences.h"
#include "jobfiles/testing/test_certificate.h"
#include "tools/bambu_sim/mosquitto_broker.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "31415926";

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
  void SetUp() override {
    auto broker = sim::MosquittoBroker::StartOnePrinter(kCode);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
  }
  void TearDown() override {
    for (auto& client : clients_) client->Stop();
  }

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
    return Eventually([&] { return clock_.NextAlarm() == t; });
  }

  bool Subscribed(const std::string& id) {
    return testing::Occurrences(broker_->Log(), "Received SUBSCRIBE from " + id) > 0;
  }

  // Moves the fake clock in small steps until the condition holds.
  template <typename Pred>
  bool AdvanceUntil(Pred pred, std::chrono::seconds most) {
    for (std::chrono::seconds done{0}; done <= most; done += 1s) {
      for (int i = 0; i < 20; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
      }
      clock_.Advance(1s);
    }
    return Eventually(pred);
  }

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
  ASSERT_TRUE(Eventually([&] { return Subscribed("subscriber") && pub_seen.connected == 1; })) << broker_->Log();
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + "}");
    pub->Publish("device/SN1/report", sent.back());
  }
  pub->Publish("device/OTHER/report", "not for the subscriber");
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
  ASSERT_TRUE(Eventually([&] { return seen.lost == 1; }));
  ASSERT_TRUE(broker_->Restart().ok());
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
      accepted_.push_back(c);
    }
    return c;
  }
  // True when the client has closed the connection.
  static bool Closed(int c) {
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

TEST_F(MqttClientTest, GivesUpAnAttemptAfterThirtySeconds) {
  SilentServer server;
  MqttSettings settings = Settings("patient");
  settings.port = server.Port();
  Seen seen;
  auto client = Plain(settings, seen);
  client->Start();
  int first = -1;
  ASSERT_TRUE(Eventually([&] { return (first = server.Accept()) >= 0; }));
  clock_.Advance(29s);
  EXPECT_FALSE(SilentServer::Closed(first));
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return SilentServer::Closed(first); }));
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
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  ASSERT_TRUE(broker_->Restart().ok());
  clock_.Advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.connected, 0);
}

}  // namespace
}  // namespace vigla
