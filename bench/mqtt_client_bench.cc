// The MQTT client's cost per message received, beside the broker that
// carries the same messages:
//
//   build/bench/mqtt_client_bench [--printers N] [--seconds S] [--per-second R]
//
// N clients subscribe to one printer's report topic each, on an event loop
// thread of their own, as the agent's monitors do; N more, on another thread,
// publish R reports a second each to them through a real mosquitto broker (a
// real delta report, and a real full report every 30th message). For S
// seconds it counts the messages delivered and the CPU time of the
// subscribers' thread and of the broker, and prints both per message and
// their ratio. The subscribers' handler only counts, so the figure is the
// client's own: TLS, packets, topic matching.

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/files.h"
#include "base/num.h"
#include "base/open_files.h"
#include "monitors/bambu/mqtt_client.h"
#include "net/tls_context.h"
#include "tools/bambu_sim/mosquitto_broker.h"

namespace vigla {
namespace {

using Steady = std::chrono::steady_clock;
constexpr char kAccessCode[] = "31415926";

struct Flags {
  int printers = 200;
  int seconds = 30;
  int per_second = 1;
};

bool ParseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* out = arg == "--printers"     ? &flags.printers
               : arg == "--seconds"    ? &flags.seconds
               : arg == "--per-second" ? &flags.per_second
                                       : nullptr;
    if (out == nullptr || i + 1 >= argc) return false;
    const Number n = ParseDecimal(argv[++i]);
    if (!n.ok || n.value < 1 || n.value > 10000 || n.value != static_cast<int>(n.value)) return false;
    *out = static_cast<int>(n.value);
  }
  return true;
}

double ProcessCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  if (after_name.size() < 13) return 0;
  return (std::stod(after_name[11]) + std::stod(after_name[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of one thread of this process, read from any thread.
double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The clock of the thread that runs the loop (it has one).
clockid_t LoopThreadClock(EventLoop& loop) {
  std::promise<clockid_t> clock;
  asio::post(loop.Executor(), [&] {
    clockid_t id{};
    ::pthread_getcpuclockid(::pthread_self(), &id);
    clock.set_value(id);
  });
  return clock.get_future().get();
}

std::shared_ptr<MqttClient> Client(EventLoop& loop, const std::shared_ptr<SSL_CTX>& tls, uint16_t port, std::string id,
                                   MqttClient::Handlers handlers) {
  MqttSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.client_id = std::move(id);
  settings.username = "bblp";
  settings.password = kAccessCode;
  settings.tls = tls;
  return MqttClient::Create(loop.Executor(), RealClock(), std::move(settings), std::move(handlers));
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fputs("usage: mqtt_client_bench [--printers N] [--seconds S] [--per-second R]\n", stderr);
    return 2;
  }
  if (!RaiseOpenFileLimit().ok()) return 1;
  const Result<std::string> delta = ReadFile(VIGLA_BAMBU_REPORTS_DIR "/bambu_p1s_delta_running.json");
  const Result<std::string> full = ReadFile(VIGLA_BAMBU_REPORTS_DIR "/bambu_x1c_pushall_finish_4ams_mapping.json");
  Result<std::shared_ptr<SSL_CTX>> tls = NewPrinterTlsContext();
  auto broker = sim::MosquittoBroker::StartOnePrinter(kAccessCode);
  if (!delta || !full || !tls || !broker) {
    std::fputs("mqtt_client_bench: no reports, TLS context or broker\n", stderr);
    return 1;
  }
  SSL_CTX_set_mode(tls->get(), SSL_MODE_RELEASE_BUFFERS);  // as the agent's monitors have it
  const uint16_t port = (*broker)->Port();

  EventLoop subscribers_loop{1};
  EventLoop publishers_loop{1};
  std::atomic<int> subscribed{0};
  std::atomic<int> connected{0};
  std::atomic<uint64_t> delivered{0};
  std::vector<std::shared_ptr<MqttClient>> subscribers;
  std::vector<std::shared_ptr<MqttClient>> publishers;
  for (int i = 0; i < flags.printers; ++i) {
    const std::string topic = fmt::format("device/SN{:05d}/report", i);
    auto self = std::make_shared<std::weak_ptr<MqttClient>>();
    MqttClient::Handlers handlers;
    handlers.connected = [self, topic, &subscribed, &delivered] {
      if (auto client = self->lock()) {
        client->Subscribe(topic, [&delivered](std::string_view) { ++delivered; });
        ++subscribed;
      }
    };
    subscribers.push_back(Client(subscribers_loop, *tls, port, fmt::format("sub-{}", i), std::move(handlers)));
    *self = subscribers.back();
    MqttClient::Handlers publisher_handlers;
    publisher_handlers.connected = [&connected] { ++connected; };
    publishers.push_back(Client(publishers_loop, *tls, port, fmt::format("pub-{}", i), std::move(publisher_handlers)));
  }
  for (auto& c : subscribers) c->Start();
  for (auto& c : publishers) c->Start();
  const Steady::time_point ready_by = Steady::now() + std::chrono::seconds(60);
  while ((subscribed < flags.printers || connected < flags.printers) && Steady::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (subscribed < flags.printers || connected < flags.printers) {
    std::fputs("mqtt_client_bench: not every client connected\n", stderr);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last SUBSCRIBEs reach the broker

  const clockid_t subscribers_clock = LoopThreadClock(subscribers_loop);
  const int broker_pid = (*broker)->Pid();
  const uint64_t delivered_start = delivered;
  const double client_start = ThreadCpuSeconds(subscribers_clock);
  const double broker_start = ProcessCpuSeconds(broker_pid);
  // Each tick every publisher sends one report, spread over the tick.
  const auto tick = std::chrono::microseconds(1'000'000 / flags.per_second);
  const Steady::time_point start = Steady::now();
  uint64_t sent = 0;
  for (int t = 0; t < flags.seconds * flags.per_second; ++t) {
    for (int i = 0; i < flags.printers; ++i) {
      std::this_thread::sleep_until(start + tick * t + tick * i / flags.printers);
      publishers[i]->Publish(fmt::format("device/SN{:05d}/report", i), sent % 30 == 29 ? *full : *delta);
      ++sent;
    }
  }
  std::this_thread::sleep_until(start + tick * (flags.seconds * flags.per_second) + std::chrono::seconds(1));
  const double client_cpu = ThreadCpuSeconds(subscribers_clock) - client_start;
  const double broker_cpu = ProcessCpuSeconds(broker_pid) - broker_start;
  const uint64_t messages = delivered - delivered_start;
  for (auto& c : publishers) c->Stop();
  for (auto& c : subscribers) c->Stop();

  const double client_us = messages > 0 ? client_cpu * 1e6 / static_cast<double>(messages) : 0;
  const double broker_us = messages > 0 ? broker_cpu * 1e6 / static_cast<double>(messages) : 0;
  std::fputs(fmt::format("{} subscribers, {} reports a second each for {} s: {} of {} delivered\n", flags.printers,
                         flags.per_second, flags.seconds, messages, sent)
                 .c_str(),
             stdout);
  std::fputs(fmt::format("{:<40} {:>12} {:>20}\n", "figure", "client", "broker (mosquitto)").c_str(), stdout);
  std::fputs(fmt::format("{:<40} {:>10.2f} s {:>18.2f} s\n", "CPU time", client_cpu, broker_cpu).c_str(), stdout);
  std::fputs(fmt::format("{:<40} {:>9.1f} µs {:>17.1f} µs\n", "  per message delivered", client_us, broker_us).c_str(),
             stdout);
  std::fputs(fmt::format("{:<40} {:>12.3f}\n", "  ratio client / broker per message",
                         broker_us > 0 ? client_us / broker_us : 0)
                 .c_str(),
             stdout);
  return messages == sent ? 0 : 1;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
