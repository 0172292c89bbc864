// The agent against hostile hosts of its LAN, as the built executable. Run as
// root in a network namespace of its own (it binds loopback addresses and
// the printer port 8883):
//
//   build/bench/hostile_lan_bench
//
// The agent serves its panel in network mode on 127.0.0.2 and watches one
// Bambu printer at 127.0.60.1, whose broker is hostile. For each flood the
// benchmark prints the agent's largest resident memory while it lasts and
// its ratio to the 64 MiB goal, and under the floods of idle connections
// and of password guesses the owner's login time and its ratio to the 2 s
// goal (below 1 meets a goal).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/open_files.h"
#include "base/settings.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "jobfiles/testing/test_certificate.h"
#include "panel/testing/panel_client.h"

namespace vigla {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalMiB = 64;
constexpr double kGoalSeconds = 2;
constexpr char kPanelHost[] = "127.0.0.2";
constexpr char kPrinterHost[] = "127.0.60.1";
constexpr char kPassword[] = "uzun-bir-sifre";

double RssMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string name;
    double kib = 0;
    words >> name >> kib;
    if (name == "VmRSS:") return kib / 1024;
  }
  return 0;
}

// Samples the agent's memory while a flood lasts; the largest figure counts.
class RssPeak {
 public:
  explicit RssPeak(int pid)
      : pid_(pid), sampler_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), RssMiB(pid_));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  double Stop() {
    done_ = true;
    sampler_.join();
    return std::max(peak_.load(), RssMiB(pid_));
  }

 private:
  const int pid_;
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

// A TCP connection from a chosen loopback address.
class Connection {
 public:
  Connection(const std::string& from, const std::string& to, int port) : fd_(ConnectFrom(from, to, port).fd) {}
  ~Connection() { ::close(fd_); }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

 private:
  int fd_ = -1;
};

// 512 connections, 64 from each of 8 addresses, each sending `request`.
std::vector<std::unique_ptr<Connection>> Flood(int port, const std::string& request, int network) {
  std::vector<std::unique_ptr<Connection>> flood;
  for (int a = 1; a <= 8; ++a) {
    for (int i = 0; i < 64; ++i) {
      flood.push_back(
          std::make_unique<Connection>("127.0." + std::to_string(network) + "." + std::to_string(a), kPanelHost, port));
      if (!request.empty()) flood.back()->Send(request);
    }
  }
  return flood;
}

void Report(const char* flood, double mib) {
  std::printf("%-58s agent RSS %6.1f MiB   ratio to %2.0f MiB %.2f\n", flood, mib, kGoalMiB, mib / kGoalMiB);
}

// The owner's login from an address of its own: the slowest of three tries.
double OwnerLoginSeconds(const std::string& base, const std::string& from) {
  double slowest = 0;
  for (int i = 0; i < 3; ++i) {
    PanelClient owner(base, from);
    const auto began = Clock::now();
    const PanelReply reply = owner.Post("/api/panel/login", {{"password", JsonValue(kPassword)}});
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (reply.status != 200) return 1e9;
    slowest = std::max(slowest, seconds);
  }
  return slowest;
}

void ReportLogin(const char* flood, double seconds) {
  std::printf("%-58s owner's login %6.3f s   ratio to %.0f s %.2f\n", flood, seconds, kGoalSeconds,
              seconds / kGoalSeconds);
}

SSL_CTX* ServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const testing::TestCertificate& cert = testing::ThrowAwayCertificate();
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x509);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

// A broker at the printer's address that accepts the agent and sends one
// PUBLISH that announces 250 MiB, as long as the agent takes it, for each of
// `rounds` connections.
void HostileBroker(int listener, int rounds) {
  SSL_CTX* ctx = ServerContext();
  for (int round = 0; round < rounds; ++round) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char buf[4096];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0 && SSL_write(ssl, "\x20\x02\x00\x00", 4) > 0) {
      const std::string topic = "device/HOSTILE1/report";
      std::string header = "\x30";
      for (size_t length = (size_t{250} << 20) + 2 + topic.size(); length > 0; length /= 128) {
        header += static_cast<char>((length % 128) | (length >= 128 ? 0x80 : 0));
      }
      header += std::string(1, '\0') + static_cast<char>(topic.size()) + topic;
      const std::string chunk(16384, 'x');
      size_t sent = 0;
      if (SSL_write(ssl, header.data(), static_cast<int>(header.size())) > 0) {
        for (; sent < (size_t{250} << 20); sent += chunk.size()) {
          if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
        }
      }
      std::printf("  hostile broker, connection %d: %.1f MiB of 250 MiB sent when the agent hung up\n", round + 1,
                  static_cast<double>(sent) / (1 << 20));
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

int Main() {
  // The hostile broker writes on until the agent hangs up.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!RaiseOpenFileLimit().ok()) return 1;
  TempDir data;
  const int port = FreeLoopbackPort();
  const JsonArray printers = {JsonObject{{"id", JsonValue("hostile")},
                                         {"customName", JsonValue("Kötü yazıcı")},
                                         {"isInFarm", JsonValue(true)},
                                         {"isMonitored", JsonValue(true)},
                                         {"networkType", JsonValue("Bambu Lab (MQTT)")},
                                         {"serialNumber", JsonValue("HOSTILE1")},
                                         {"ipAddress", JsonValue(kPrinterHost)},
                                         {"accessCode", JsonValue("12345678")}}};
  if (!WriteFileAtomic(data.File("printers.json"), ToJson(JsonValue(printers)).value()).ok() ||
      !WriteFileAtomic(data.File("settings.json"),
                       std::string(R"({"panelHost":")") + kPanelHost + R"(","panelPort":)" + std::to_string(port) + "}")
           .ok()) {
    return 1;
  }
  // The hostile broker listens before the agent looks for it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(8883);
  ::inet_pton(AF_INET, kPrinterHost, &at.sin_addr);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0) {
    std::fprintf(stderr, "cannot listen on %s:8883 (run as root in a network namespace)\n", kPrinterHost);
    return 1;
  }

  ChildProcess::Options options;
  options.output_file = data.File("output");
  options.extra_env = {"VIGLA_DATA_DIR=" + data.Path(), "VIGLA_DEV_PRINTERS_JSON=" + data.File("printers.json")};
  Result<std::unique_ptr<ChildProcess>> agent = ChildProcess::Start({VIGLA_AGENT_PATH}, options);
  if (!agent) return 1;
  const int pid = (*agent)->Pid();
  const std::string base = std::string("http://") + kPanelHost + ":" + std::to_string(port);
  std::string code;
  for (int i = 0; i < 600 && code.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    code = DecodeSettings(ReadFile(data.File("settings.json")).value_or("")).setup_code;
  }
  std::this_thread::sleep_for(500ms);
  if (PanelClient(base, "127.0.0.3")
          .Post("/api/panel/setup", {{"code", JsonValue(code)}, {"password", JsonValue(kPassword)}})
          .status != 200) {
    std::fprintf(stderr, "the panel could not be set up\n");
    return 1;
  }
  std::printf("agent at rest                                              agent RSS %6.1f MiB\n", RssMiB(pid));

  const std::string login_head = std::string("POST /api/panel/login HTTP/1.1\r\nHost: ") + kPanelHost + "\r\n" +
                                 MarkerHeader() + "\r\nContent-Type: application/json\r\n";
  {
    RssPeak peak(pid);
    auto flood = Flood(port, login_head + "Content-Length: 1048576\r\n\r\n" + std::string(60000, '{'), 20);
    std::this_thread::sleep_for(3s);
    Report("1 MiB bodies, 8 addresses x 64 connections", peak.Stop());
  }
  {
    RssPeak peak(pid);
    auto flood = Flood(port, login_head + "Content-Length: 65536\r\n\r\n" + std::string(65535, '{'), 21);
    std::this_thread::sleep_for(3s);
    Report("64 KiB bodies held unfinished, 8 x 64", peak.Stop());
  }
  {
    std::string fields;
    for (int i = 0; i < 4100; ++i) fields += "a:\r\n";
    RssPeak peak(pid);
    auto empty_fields = Flood(port, login_head + fields, 22);
    std::this_thread::sleep_for(2s);
    auto long_header = Flood(port, login_head + "X-Pad: " + std::string(16000, 'a'), 23);
    std::this_thread::sleep_for(2s);
    Report("4,100 empty fields, then 16 KB headers held, 8 x 64 each", peak.Stop());
  }
  {
    RssPeak peak(pid);
    std::thread broker(HostileBroker, listener, 2);
    broker.join();
    Report("hostile broker: two PUBLISH packets announcing 250 MiB", peak.Stop());
  }
  {
    RssPeak peak(pid);
    auto idle = Flood(port, "", 24);
    std::this_thread::sleep_for(1s);
    ReportLogin("3a: every slot held by 8 addresses x 64 idle connections", OwnerLoginSeconds(base, "127.0.30.1"));
    Report("3a: every slot held by 8 addresses x 64 idle connections", peak.Stop());
  }
  {
    std::atomic<bool> done{false};
    std::vector<std::thread> guessers;
    for (int a = 0; a < 200; ++a) {
      guessers.emplace_back([&, a] {
        PanelClient guesser(base, "127.0." + std::to_string(100 + a / 100) + "." + std::to_string(1 + a % 100));
        while (!done) guesser.Post("/api/panel/login", {{"password", JsonValue("tahmin")}});
      });
    }
    std::this_thread::sleep_for(2s);
    ReportLogin("3b: 200 addresses retrying wrong passwords", OwnerLoginSeconds(base, "127.0.31.1"));
    done = true;
    for (std::thread& t : guessers) t.join();
  }
  ::close(listener);
  return (*agent)->Running() ? 0 : 1;
}

}  // namespace
}  // namespace vigla

int main() { return vigla::Main(); }
