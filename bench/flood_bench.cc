// Memory of the agent under floods from a hostile device. Run:
//
//   build/bench/flood_bench [rounds, default 24]
//
// A Creality "printer" (the simulator, in a child process of its own so that
// its buffers do not count) sends, each round, a history answer and a file
// list of 85,000 file names never seen before (about 7.4 MB a message), as a
// hostile device did. A CrealityMonitor in this process watches it. After
// each round the benchmark prints this process's resident memory, the
// number of files the monitor keeps and the ratio of the memory to the
// 64 MiB goal (below 1 meets it).

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/log.h"
#include "base/num.h"
#include "base/testing/temp_dir.h"
#include "creality_sim/printer_sim.h"
#include "events/event_hub.h"
#include "monitors/creality/creality_monitor.h"

namespace vigla {
namespace {

constexpr double kGoalMiB = 64;
constexpr int kNamesPerMessage = 85000;

double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream words(line);
    std::string name;
    double kib = 0;
    words >> name >> kib;
    if (name == field) return kib / 1024;
  }
  return 0;
}

// A flood message: `key` holds kNamesPerMessage entries with names unique to
// the round.
std::string Flood(int round, const char* key, const char* name_key, const char* figure_key) {
  JsonArray entries;
  entries.reserve(kNamesPerMessage);
  for (int i = 0; i < kNamesPerMessage; ++i) {
    entries.push_back(JsonObject{
        {name_key, fmt::format("/usr/data/printer_data/gcodes/f_{:04d}_{:06d}.gcode", round, i)}, {figure_key, 5884}});
  }
  return ToJson(JsonObject{{key, std::move(entries)}}).value_or("{}");
}

// The child: a simulated printer that floods one round each time the parent
// writes a byte, then marks the round's end with its progress.
[[noreturn]] void RunPrinter(int port_out, int go_in) {
  EventLoop loop(1);
  Result<std::shared_ptr<sim::CrealityPrinterSim>> printer = sim::CrealityPrinterSim::Start(loop.Executor(), {});
  if (!printer) _exit(1);
  const uint16_t port = (*printer)->Endpoint().port();
  if (::write(port_out, &port, sizeof port) != sizeof port) _exit(1);
  char go = 0;
  for (int round = 1; ::read(go_in, &go, 1) == 1; ++round) {
    (*printer)->SendText(Flood(round, "historyList", "filename", "usagematerial"));
    (*printer)->SendText(Flood(round, "retGcodeFileInfo2", "name", "filamentWeight"));
    (*printer)->Push(JsonObject{{"printProgress", round}});
  }
  (*printer)->Stop();
  _exit(0);
}

int Main(int rounds) {
  int port_pipe[2];
  int go_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(go_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go_pipe[1]);
    RunPrinter(port_pipe[1], go_pipe[0]);
  }
  ::close(go_pipe[0]);
  uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  TempDir dir;
  SetupLog(dir.File("vigla.log"));
  EventLoop loop(2);
  EventHub hub(Store::Open(dir.File("vigla.db"), RealClock().WallNow()).value(), RealClock(),
               [](const Event&, std::stop_token) {});
  PrinterInfo info;
  info.id = "flood";
  info.name = "Flood";
  info.kind = "creality";
  info.ip = "127.0.0.1";
  auto monitor = std::make_shared<CrealityMonitor>(info, hub, std::chrono::hours(1), std::chrono::hours(1),
                                                   loop.Executor(), RealClock(), port);
  monitor->Start();

  std::printf("%-10s %12s %12s %14s %16s %10s\n", "round", "RSS MiB", "peak MiB", "history kept", "file list kept",
              "RSS/goal");
  std::printf("%-10s %12.1f %12.1f %14s %16s %10.2f\n", "start", StatusMiB("VmRSS:"), StatusMiB("VmHWM:"), "-", "-",
              StatusMiB("VmRSS:") / kGoalMiB);
  double worst = 0;
  for (int round = 1; round <= rounds; ++round) {
    if (::write(go_pipe[1], "g", 1) != 1) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (Num(monitor->Summary(), "progress").value < round) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "round %d did not arrive\n", round);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double rss = StatusMiB("VmRSS:");
    worst = std::max(worst, rss);
    const CrealityMonitor::KnownFiles known = monitor->Known();
    std::printf("%-10d %12.1f %12.1f %14zu %16zu %10.2f\n", round, rss, StatusMiB("VmHWM:"), known.history,
                known.file_list, rss / kGoalMiB);
    std::fflush(stdout);
  }
  std::printf("\nCreality history flood: %d rounds of %d new names in each of two messages\n", rounds,
              kNamesPerMessage);
  std::printf("highest RSS after a round: %.1f MiB, goal < %.0f MiB, ratio %.2f (%s)\n", worst, kGoalMiB,
              worst / kGoalMiB, worst < kGoalMiB ? "met" : "missed");
  monitor->Stop();
  ::close(go_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  loop.Stop();
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc > 1 ? std::atoi(argv[1]) : 24); }
