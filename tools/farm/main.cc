// vigla-farm: a simulated printer farm on this machine's loopback addresses,
// for trying the agent without printers (scripts/demo.sh runs it).
//
//   vigla-farm [--bambu N] [--creality M] [--printers-file PATH] [--speed X]
//              [--first-bambu ADDR] [--first-creality ADDR] [--seconds S]
//              [--threads N] [--no-play] [--no-ftp]
//
// Needs root: the printers listen on the ports the agent expects (8883, 990,
// 9999). Prints one line per printer, then "ready ..." once every printer
// listens and the printers file is written, then one line per noteworthy
// step that a printer sends (start, pause, run-out, finish...). Runs until
// SIGINT, SIGTERM or SIGHUP, or for S seconds, and stops everything it
// started on the way out.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/num.h"
#include "tools/farm/farm.h"

namespace vigla::farm {
namespace {

constexpr const char* kUsage =
    "usage: vigla-farm [--bambu N] [--creality M] [--printers-file PATH] [--speed X]\n"
    "                  [--first-bambu ADDR] [--first-creality ADDR] [--seconds S]\n"
    "                  [--threads N] [--long-jobs] [--no-play] [--no-ftp]\n"
    "  --bambu N             Bambu Lab printers (default 3)\n"
    "  --creality M          Creality printers (default 2)\n"
    "  --printers-file PATH  where to write the printers file for VIGLA_DEV_PRINTERS_JSON\n"
    "                        (default vigla-farm-printers.json)\n"
    "  --speed X             messages per printer and second (default 1; jobs last 30 to 45 of them)\n"
    "  --first-bambu ADDR    first Bambu printer address (default 127.1.0.1)\n"
    "  --first-creality ADDR first Creality printer address (default 127.2.0.1)\n"
    "  --seconds S           stop after S seconds (default: at SIGINT or SIGTERM)\n"
    "  --threads N           threads of the farm's event loop (default 1)\n"
    "  --long-jobs           one job in three lasts 600 to 900 messages\n"
    "  --no-play             printers stay idle\n"
    "  --no-ftp              no FTP servers for the Bambu printers' job files\n";

std::atomic<bool> g_interrupted{false};

extern "C" void OnSignal(int) { g_interrupted = true; }

struct Flags {
  FarmOptions farm;
  std::string printers_file = "vigla-farm-printers.json";
  double seconds = 0;
};

bool ParseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    Number n;
    auto number = [&] {
      if (i + 1 >= argc) return false;
      n = ParseDecimal(argv[++i]);
      return n.ok;
    };
    auto text = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--bambu" && number() && n.value >= 0 && n.value <= 60000) {
      flags.farm.bambu = static_cast<int>(n.value);
    } else if (arg == "--creality" && number() && n.value >= 0 && n.value <= 60000) {
      flags.farm.creality = static_cast<int>(n.value);
    } else if (arg == "--speed" && number() && n.value >= 0.01 && n.value <= 1000) {
      flags.farm.tick = std::chrono::milliseconds(static_cast<int64_t>(1000 / n.value));
    } else if (arg == "--seconds" && number() && n.value > 0) {
      flags.seconds = n.value;
    } else if (arg == "--threads" && number() && n.value >= 1 && n.value <= 64) {
      flags.farm.loop_threads = static_cast<int>(n.value);
    } else if (arg == "--printers-file" && text(flags.printers_file)) {
    } else if (arg == "--first-bambu" && text(flags.farm.first_bambu_address)) {
    } else if (arg == "--first-creality" && text(flags.farm.first_creality_address)) {
    } else if (arg == "--long-jobs") {
      flags.farm.long_jobs = true;
    } else if (arg == "--no-play") {
      flags.farm.play = false;
    } else if (arg == "--no-ftp") {
      flags.farm.serve_job_files = false;
    } else {
      return false;
    }
  }
  return flags.farm.bambu + flags.farm.creality > 0;
}

std::mutex g_output;

void Say(const std::string& line) {
  std::lock_guard lock(g_output);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%H:%M:%S}.{:03d}", fmt::localtime(std::chrono::system_clock::to_time_t(now)), ms);
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A signal ends the farm in order; the default action would leave its
  // servers' files behind.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // A closed output must not end the farm before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);

  flags.farm.interrupted = &g_interrupted;
  flags.farm.listener = [](const FarmPrinter& printer, const std::string& job, const Step& step) {
    if (step.beat == Beat::kIdle || step.beat == Beat::kProgress) return;
    Say(fmt::format("{} {}: {} {}", Now(), printer.name, BeatName(step.beat), job));
  };
  Say(fmt::format("starting {} Bambu and {} Creality printers...", flags.farm.bambu, flags.farm.creality));
  Result<std::unique_ptr<Farm>> farm = Farm::Start(flags.farm);
  if (!farm) {
    std::fputs(("vigla-farm: " + farm.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  for (const FarmPrinter& printer : (*farm)->Printers()) {
    if (printer.kind == "bambu") {
      Say(fmt::format("bambu     {}  mqtts://{}:{}  ftps://{}:{}  serial {}", printer.name, printer.address,
                      kBambuMqttPort, printer.address, kBambuFtpPort, printer.serial));
    } else {
      Say(fmt::format("creality  {}  ws://{}:{}/", printer.name, printer.address, kCrealityPort));
    }
  }
  const std::string printers_file = std::filesystem::absolute(flags.printers_file).string();
  if (Status s = (*farm)->WritePrintersFile(printers_file); !s.ok()) {
    std::fputs(("vigla-farm: " + printers_file + ": " + s.message() + "\n").c_str(), stderr);
    return 1;
  }
  Say(fmt::format("ready: {} printers; printers file {}", (*farm)->Printers().size(), printers_file));

  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(flags.seconds * 1000));
  while (!g_interrupted && (flags.seconds == 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Say("stopping");
  farm->reset();
  Say("stopped");
  return 0;
}

}  // namespace
}  // namespace vigla::farm

int main(int argc, char** argv) { return vigla::farm::Main(argc, argv); }
