// Farm scale benchmark: one agent against a simulated printer farm.
//
//   bench/farm_scale.sh [options]          (builds it, installs wrk, runs it)
//   build/bench/farm_scale_bench [--bambu N] [--creality M] [--seconds S]
//       [--wrk-seconds W] [--tick-ms T] [--in-step] [--no-ftp]
//       [--farm-threads N] [--agent PATH] [--agent-log PATH]
//
// Starts the farm (N Bambu printers behind one mosquitto broker, M Creality
// printers; 500 + 500 by default), each printer sending one report or state
// message per tick (spread evenly over the tick, as printers switched on at
// different moments send them), and one real agent in local-only mode whose printers
// file names the farm's printers. Once the agent has heard from every
// printer it measures for S seconds (180 by default): the last W of them
// (10 by default) with wrk asking GET /api/status as fast as it can. Then it
// prints, side by side, the agent's and the broker's CPU time and memory,
// the agent's threads, the time from a printer's FINISH message to the
// event's line on the agent's standard error, and the panel's requests per
// second, each beside its goal. The agent runs with the allocation counter
// (alloc_counter.cc) preloaded, so its heap allocations per message are
// counted too.
//
// Needs root (the farm's printers listen on the printers' own ports) and
// wrk on the path. Bambu printers serve their job files from one vsftpd
// each unless --no-ftp is given, so the agent downloads each job's file as
// it would from real printers.

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/num.h"
#include "base/open_files.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "net/http_client.h"
#include "net/panel_url.h"
#include "tools/farm/farm.h"

namespace vigla {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: farm_scale_bench [--bambu N] [--creality M] [--seconds S] [--wrk-seconds W]\n"
    "                        [--tick-ms T] [--in-step] [--no-ftp] [--farm-threads N]\n"
    "                        [--agent PATH] [--agent-log PATH]\n"
    "  --bambu N          Bambu Lab printers (default 500)\n"
    "  --creality M       Creality printers (default 500)\n"
    "  --seconds S        measured seconds once the agent hears every printer (default 180)\n"
    "  --wrk-seconds W    the last W of them with wrk on GET /api/status (default 10)\n"
    "  --tick-ms T        each printer sends one message every T ms (default 1000)\n"
    "  --in-step          every printer sends at the start of the tick, all at once\n"
    "  --no-ftp           no FTP servers: the agent's job-file downloads fail\n"
    "  --farm-threads N   threads of the farm's event loop (default 1)\n"
    "  --agent PATH       the agent executable (default: the one built beside this)\n"
    "  --agent-log PATH   keep the agent's standard error there\n";

// The goals the figures are held against.
constexpr double kRssGoalMiB = 64;
constexpr int kThreadGoal = 8;
constexpr double kP99GoalMs = 50;
constexpr double kCpuRatioGoal = 1.0;

struct Flags {
  int bambu = 500;
  int creality = 500;
  int seconds = 180;
  int wrk_seconds = 10;
  int tick_ms = 1000;
  bool ftp = true;
  bool spread = true;
  int farm_threads = 1;
  std::string agent = VIGLA_AGENT_PATH;
  std::string agent_log;
};

bool ParseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int& out, int low, int high) {
      if (i + 1 >= argc) return false;
      const Number n = ParseDecimal(argv[++i]);
      if (!n.ok || n.value < low || n.value > high || n.value != static_cast<int>(n.value)) return false;
      out = static_cast<int>(n.value);
      return true;
    };
    auto text = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = false;
    if (arg == "--bambu")
      ok = number(flags.bambu, 0, 60000);
    else if (arg == "--creality")
      ok = number(flags.creality, 0, 60000);
    else if (arg == "--seconds")
      ok = number(flags.seconds, 2, 86400);
    else if (arg == "--wrk-seconds")
      ok = number(flags.wrk_seconds, 1, 3600);
    else if (arg == "--tick-ms")
      ok = number(flags.tick_ms, 10, 60000);
    else if (arg == "--farm-threads")
      ok = number(flags.farm_threads, 1, 64);
    else if (arg == "--agent")
      ok = text(flags.agent);
    else if (arg == "--agent-log")
      ok = text(flags.agent_log);
    else if (arg == "--in-step") {
      flags.spread = false;
      ok = true;
    } else if (arg == "--no-ftp") {
      flags.ftp = false;
      ok = true;
    }
    if (!ok) return false;
  }
  return flags.bambu + flags.creality > 0 && flags.wrk_seconds < flags.seconds;
}

std::atomic<bool> g_interrupted{false};
extern "C" void OnSignal(int) { g_interrupted = true; }

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = JoinPath(dir.empty() ? "." : dir, program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// What /proc tells of a process at one moment.
struct ProcFigures {
  bool ok = false;
  double cpu_seconds = 0;  // user + system
  double rss_mib = 0;
  double peak_rss_mib = 0;  // VmHWM
  double anon_mib = 0;      // of the RSS: heap, stacks and other private memory
  double file_mib = 0;      // of the RSS: the program and its libraries
  int threads = 0;
};

ProcFigures ReadProc(int pid) {
  ProcFigures figures;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return figures;
  // The name in parentheses may hold spaces; the fields after it do not.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return figures;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are the 14th and 15th fields, the state the 3rd.
  if (after_name.size() < 13) return figures;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  figures.cpu_seconds = (std::stod(after_name[11]) + std::stod(after_name[12])) / ticks;

  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    std::istringstream words(line);
    std::string name;
    double value = 0;
    words >> name >> value;
    if (name == "VmRSS:") figures.rss_mib = value / 1024;
    if (name == "VmHWM:") figures.peak_rss_mib = value / 1024;
    if (name == "RssAnon:") figures.anon_mib = value / 1024;
    if (name == "RssFile:") figures.file_mib = value / 1024;
    if (name == "Threads:") figures.threads = static_cast<int>(value);
  }
  figures.ok = true;
  return figures;
}

// The agent's heap allocations so far, as the preloaded counter keeps them
// in its file; none when the file cannot be read.
std::optional<uint64_t> ReadAllocations(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  uint64_t count = 0;
  if (!file.read(reinterpret_cast<char*>(&count), sizeof count)) return std::nullopt;
  return count;
}

double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times of the printers' FINISH messages, matched with the agent's event
// lines for the same printers. A printer finishes a job at most once every
// 30 ticks, far longer than any delay measured, so each printer has at
// most one finish waiting for its line.
class FinishTimes {
 public:
  enum Phase { kWarmUp, kFarmOnly, kWithWrk, kOver };

  void SetPhase(Phase phase) { phase_ = phase; }

  // From the farm's threads, just after the printer sent its FINISH.
  void Sent(const std::string& printer) {
    const Phase phase = phase_;
    if (phase == kWarmUp || phase == kOver) return;
    const Steady::time_point now = Steady::now();
    MutexLock lock(mu_);
    ++figures_[phase].sent;
    // The agent may write its line before this thread, which sent the
    // message, gets here: the delay is then too small to measure.
    if (auto early = early_.find(printer); early != early_.end() && now - early->second < std::chrono::seconds(2)) {
      early_.erase(early);
      ++figures_[phase].before_noted;
      return;
    }
    auto [it, fresh] = pending_.try_emplace(printer, Pending{now, phase});
    if (!fresh) {
      ++figures_[it->second.phase].missed;
      it->second = Pending{now, phase};
    }
  }

  // From the reader of the agent's output.
  void Logged(const std::string& printer, Steady::time_point at) {
    MutexLock lock(mu_);
    auto it = pending_.find(printer);
    if (it == pending_.end()) {
      early_[printer] = at;
      return;
    }
    figures_[it->second.phase].latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(at - it->second.sent).count());
    pending_.erase(it);
  }

  struct Figures {
    int sent = 0;
    int missed = 0;        // no line for it
    int before_noted = 0;  // its line came before the farm noted the send
    std::vector<double> latencies_ms;
  };
  // Once the run is over: finishes still without a line count as missed.
  Figures Tally(Phase phase) {
    MutexLock lock(mu_);
    Figures figures = figures_[phase];
    for (const auto& [printer, pending] : pending_) {
      if (pending.phase == phase) ++figures.missed;
    }
    std::sort(figures.latencies_ms.begin(), figures.latencies_ms.end());
    return figures;
  }

 private:
  struct Pending {
    Steady::time_point sent;
    Phase phase;
  };
  std::atomic<Phase> phase_{kWarmUp};
  Mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_ GUARDED_BY(mu_);
  std::map<std::string, Steady::time_point, std::less<>> early_ GUARDED_BY(mu_);
  Figures figures_[kOver] GUARDED_BY(mu_);
};

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Reads the agent's standard error (and output) line by line, stamping each
// line as it arrives, and hands finished-print events to the finish times.
class AgentOutput {
 public:
  AgentOutput(ChildProcess& agent, FinishTimes& finishes, std::set<std::string> printer_names,
              const std::string& log_path)
      : agent_(agent), finishes_(finishes), names_(std::move(printer_names)) {
    if (!log_path.empty()) log_.open(log_path, std::ios::trunc);
    thread_ = std::thread([this] { Read(); });
  }
  ~AgentOutput() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> LastLines() {
    MutexLock lock(mu_);
    return {last_.begin(), last_.end()};
  }
  int FdShortages() const { return fd_shortages_; }

 private:
  static constexpr std::string_view kFinishedLine = "Olay: print_finished — ";

  void Read() {
    while (!stop_) {
      Result<std::string> line = agent_.ReadLine(std::chrono::seconds(1));
      const Steady::time_point at = Steady::now();
      if (!line) {
        if (line.error().code() == ErrorCode::kTimeout) continue;
        return;
      }
      if (const size_t found = line->find(kFinishedLine); found != std::string::npos) {
        if (std::optional<std::string> printer =
                PrinterAt(std::string_view(*line).substr(found + kFinishedLine.size()))) {
          finishes_.Logged(*printer, at);
        }
      }
      if (line->find("Too many open files") != std::string::npos) ++fd_shortages_;
      if (log_.is_open()) log_ << *line << '\n';
      MutexLock lock(mu_);
      last_.push_back(std::move(*line));
      if (last_.size() > 20) last_.pop_front();
    }
  }

  // The printer's name begins the rest of the line and ends at a space.
  std::optional<std::string> PrinterAt(std::string_view rest) const {
    for (size_t space = rest.find(' '); space != std::string_view::npos; space = rest.find(' ', space + 1)) {
      std::string candidate(rest.substr(0, space));
      if (names_.contains(candidate)) return candidate;
    }
    if (names_.contains(std::string(rest))) return std::string(rest);
    return std::nullopt;
  }

  ChildProcess& agent_;
  FinishTimes& finishes_;
  const std::set<std::string> names_;
  std::ofstream log_;
  std::atomic<int> fd_shortages_{0};
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::deque<std::string> last_ GUARDED_BY(mu_);
  std::thread thread_;
};

// How many of the agent's printers it has heard from, by its panel status.
Result<int> PrintersHeard(HttpClient& http, uint16_t port) {
  Result<HttpReply> reply = http.Send({"GET", PanelUrl("127.0.0.1", port, "/api/status"), {}, std::nullopt});
  if (!reply) return reply.error();
  if (reply->status != 200) return Error(ErrorCode::kIo, fmt::format("status {}", reply->status));
  Result<JsonValue> status = ParseJson(reply->body);
  if (!status || !status->IsObject()) return Error(ErrorCode::kIo, "the status is not a JSON object");
  const JsonArray* printers = ArrayMember(status->AsObject(), "printers");
  if (printers == nullptr) return 0;
  return static_cast<int>(std::count_if(printers->begin(), printers->end(), [](const JsonValue& printer) {
    return printer.IsObject() && Num(printer.AsObject(), "lastSeen").value > 0;
  }));
}

// The highest thread count seen of each process.
struct ThreadPeaks {
  int agent = 0;
  int broker = 0;
};

// Waits the given time (or until `done`), noting the thread counts
// meanwhile; false when interrupted or when the agent ended.
bool SampleFor(std::chrono::milliseconds span, ChildProcess& agent, int broker_pid, ThreadPeaks& peaks,
               const std::function<bool()>& done = nullptr) {
  const Steady::time_point end = Steady::now() + span;
  while (Steady::now() < end && !(done && done())) {
    if (g_interrupted || !agent.Running()) return false;
    peaks.agent = std::max(peaks.agent, ReadProc(agent.Pid()).threads);
    if (broker_pid > 0) peaks.broker = std::max(peaks.broker, ReadProc(broker_pid).threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// What wrk printed that matters here.
struct WrkFigures {
  double requests_per_second = 0;
  std::string latency;  // its mean latency, as wrk writes it
  std::string errors;   // socket errors and answers other than 2xx/3xx
};

WrkFigures ParseWrk(const std::vector<std::string>& lines) {
  WrkFigures figures;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> figures.requests_per_second;
    if (first == "Latency") words >> figures.latency;
    if (first == "Socket" || first == "Non-2xx") {
      figures.errors += (figures.errors.empty() ? "" : "; ") + line.substr(line.find_first_not_of(' '));
    }
  }
  return figures;
}

std::string PassOrMiss(bool pass) { return pass ? "PASS" : "MISS"; }

void PrintRow(const std::string& figure, const std::string& agent, const std::string& broker, const std::string& goal,
              const std::string& verdict) {
  std::fputs(fmt::format("{:<34} {:>20} {:>20}   {:<20} {}\n", figure, agent, broker, goal, verdict).c_str(), stdout);
}

std::string Ms(double ms) { return fmt::format("{:.1f} ms", ms); }

// Everything the run needs before the farm starts: root, wrk, the signals
// that end it early, the open-file limit. The path of wrk; empty after
// saying why not.
std::string Prepare() {
  if (::geteuid() != 0) {
    std::fputs("farm_scale_bench needs root: the farm's printers listen on ports 8883, 990 and 9999\n", stderr);
    return "";
  }
  const std::string wrk = FindOnPath("wrk");
  if (wrk.empty()) {
    std::fputs("farm_scale_bench needs wrk on the path (bench/farm_scale.sh installs it)\n", stderr);
    return "";
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The agent and the broker inherit the limit: 1000 printers hold more
  // sockets than the usual 1024.
  if (Status raised = RaiseOpenFileLimit(); !raised.ok()) {
    std::fprintf(stderr, "%s\n", raised.message().c_str());
    return "";
  }
  return wrk;
}

Result<std::unique_ptr<farm::Farm>> StartFarm(const Flags& flags, FinishTimes& finishes) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::fputs(fmt::format("Starting the farm: {} Bambu printers ({}), {} Creality printers; "
                         "open-file limit {}...\n",
                         flags.bambu, flags.ftp ? "job files served, one vsftpd each" : "no job files served",
                         flags.creality, files.rlim_cur)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  farm::FarmOptions options;
  options.bambu = flags.bambu;
  options.creality = flags.creality;
  options.tick = std::chrono::milliseconds(flags.tick_ms);
  options.loop_threads = flags.farm_threads;
  options.serve_job_files = flags.ftp;
  options.spread_ticks = flags.spread;
  // Addresses of their own, apart from the demo's and the tests' farms.
  options.first_bambu_address = "127.101.0.1";
  options.first_creality_address = "127.102.0.1";
  options.interrupted = &g_interrupted;
  options.listener = [&finishes](const farm::FarmPrinter& printer, const std::string&, const farm::Step& step) {
    if (step.beat == farm::Beat::kFinish) finishes.Sent(printer.name);
  };
  const Steady::time_point farm_starting = Steady::now();
  Result<std::unique_ptr<farm::Farm>> farm = farm::Farm::Start(options);
  if (farm) {
    std::fputs(
        fmt::format("Farm ready in {:.0f} s.\n", std::chrono::duration<double>(Steady::now() - farm_starting).count())
            .c_str(),
        stdout);
  }
  return farm;
}

// The agent over a data folder of its own in dir, watching the farm's
// printers from the development file, its allocations counted in
// dir/"allocations".
Result<std::unique_ptr<ChildProcess>> StartAgent(const Flags& flags, farm::Farm& farm, const TempDir& dir,
                                                 uint16_t panel_port) {
  const std::string printers_file = dir.File("printers.json");
  const std::string data_dir = dir.File("data");
  if (Status s = farm.WritePrintersFile(printers_file); !s.ok())
    return Error(s.code(), "printers file: " + s.message());
  if (Status s = MakeDirs(data_dir, 0700); !s.ok()) return Error(s.code(), "data directory: " + s.message());
  if (Status s = WriteFileAtomic(JoinPath(data_dir, "settings.json"),
                                 fmt::format("{{\"panelHost\": \"127.0.0.1\", \"panelPort\": {}}}\n", panel_port));
      !s.ok()) {
    return Error(s.code(), "settings: " + s.message());
  }
  ChildProcess::Options agent_options;
  agent_options.extra_env = {"VIGLA_DATA_DIR=" + data_dir, "VIGLA_DEV_PRINTERS_JSON=" + printers_file,
                             std::string("LD_PRELOAD=") + VIGLA_ALLOC_COUNTER_PATH,
                             "VIGLA_ALLOC_COUNTER_FILE=" + dir.File("allocations")};
  agent_options.pipe_stdout = true;
  agent_options.pipe_stderr = true;
  return ChildProcess::Start({flags.agent}, agent_options);
}

// Waits until the agent has heard from every printer, which is when the
// measurement begins.
Status AwaitEveryPrinter(ChildProcess& agent, uint16_t panel_port, int printers, int broker_pid, ThreadPeaks& peaks) {
  const Steady::time_point agent_started = Steady::now();
  const auto give_up = agent_started + std::chrono::seconds(60) + std::chrono::milliseconds(100) * printers;
  int heard = 0;
  HttpClient http(std::chrono::seconds(30), HttpClient::Proxy::kNone);
  for (auto next_note = agent_started;;) {
    if (g_interrupted) return Error(ErrorCode::kCancelled, "interrupted");
    if (!agent.Running()) return Error(ErrorCode::kUnavailable, "the agent ended");
    if (Result<int> count = PrintersHeard(http, panel_port)) heard = *count;
    if (heard == printers) break;
    if (Steady::now() > give_up) {
      return Error(ErrorCode::kTimeout, fmt::format("the agent heard from only {} of {} printers", heard, printers));
    }
    if (Steady::now() >= next_note) {
      std::fputs(fmt::format("  the agent has heard from {} of {} printers\n", heard, printers).c_str(), stdout);
      std::fflush(stdout);
      next_note += std::chrono::seconds(10);
    }
    if (!SampleFor(std::chrono::seconds(1), agent, broker_pid, peaks)) {
      return Error(ErrorCode::kUnavailable, "the agent ended");
    }
  }
  std::fputs(fmt::format("The agent heard from every printer {:.1f} s after its start.\n",
                         std::chrono::duration<double>(Steady::now() - agent_started).count())
                 .c_str(),
             stdout);
  return Status::Ok();
}

// What the agent and the broker used in the two windows of the run: the farm
// alone, then the farm with wrk asking for the status.
struct Window {
  ProcFigures agent_start, broker_start, agent_mid, broker_mid, agent_end, broker_end, agent_final, broker_final;
  std::optional<uint64_t> allocations_start, allocations_mid;
  double self_start = 0, self_mid = 0;
  Steady::time_point start, mid, end;
  std::vector<std::string> wrk_lines;
};

Status Measure(const Flags& flags, ChildProcess& agent, int broker_pid, const std::string& wrk, uint16_t panel_port,
               const std::string& allocations_file, FinishTimes& finishes, ThreadPeaks& peaks, Window& w) {
  std::fputs(fmt::format("Measuring for {} s (wrk in the last {} s)...\n", flags.seconds, flags.wrk_seconds).c_str(),
             stdout);
  std::fflush(stdout);
  const int agent_pid = agent.Pid();
  w.agent_start = ReadProc(agent_pid);
  w.broker_start = ReadProc(broker_pid);
  w.allocations_start = ReadAllocations(allocations_file);
  w.self_start = SelfCpuSeconds();
  w.start = Steady::now();
  finishes.SetPhase(FinishTimes::kFarmOnly);
  if (!SampleFor(std::chrono::seconds(flags.seconds - flags.wrk_seconds), agent, broker_pid, peaks)) {
    return Error(ErrorCode::kUnavailable, "the agent ended or the run was interrupted");
  }
  w.agent_mid = ReadProc(agent_pid);
  w.broker_mid = ReadProc(broker_pid);
  w.allocations_mid = ReadAllocations(allocations_file);
  w.self_mid = SelfCpuSeconds();
  w.mid = Steady::now();

  // The farm plays on while wrk asks for the status.
  finishes.SetPhase(FinishTimes::kWithWrk);
  ChildProcess::Options wrk_options;
  wrk_options.pipe_stdout = true;
  Result<std::unique_ptr<ChildProcess>> wrk_process = ChildProcess::Start(
      {wrk, "-t2", "-c32", fmt::format("-d{}s", flags.wrk_seconds), PanelUrl("127.0.0.1", panel_port, "/api/status")},
      wrk_options);
  if (!wrk_process) return Error(wrk_process.error().code(), "wrk: " + wrk_process.error().message());
  std::atomic<bool> wrk_done{false};
  std::thread wrk_reader([&] {
    for (;;) {
      Result<std::string> line = (*wrk_process)->ReadLine(std::chrono::seconds(1));
      if (line) {
        w.wrk_lines.push_back(*line);
      } else if (line.error().code() != ErrorCode::kTimeout) {
        break;
      }
    }
    wrk_done = true;
  });
  const bool wrk_ok = SampleFor(std::chrono::seconds(flags.wrk_seconds + 30), agent, broker_pid, peaks,
                                [&] { return wrk_done.load(); });
  if (!wrk_ok) ::kill((*wrk_process)->Pid(), SIGTERM);  // its reader ends with its output
  wrk_reader.join();
  if (!wrk_ok) return Error(ErrorCode::kUnavailable, "the agent ended or the run was interrupted");
  w.agent_end = ReadProc(agent_pid);
  w.broker_end = ReadProc(broker_pid);
  w.end = Steady::now();
  finishes.SetPhase(FinishTimes::kOver);
  // Lines of the last finishes are given time to come.
  SampleFor(std::chrono::seconds(2), agent, broker_pid, peaks);
  w.agent_final = ReadProc(agent_pid);
  w.broker_final = ReadProc(broker_pid);
  return Status::Ok();
}

void PrintReport(const Flags& flags, const Window& w, FinishTimes& finishes, const ThreadPeaks& peaks, int broker_pid,
                 int fd_shortages) {
  const int printers = flags.bambu + flags.creality;
  const double farm_seconds = std::chrono::duration<double>(w.mid - w.start).count();
  const double wrk_seconds = std::chrono::duration<double>(w.end - w.mid).count();
  const double agent_cpu = w.agent_mid.cpu_seconds - w.agent_start.cpu_seconds;
  const double broker_cpu = w.broker_mid.cpu_seconds - w.broker_start.cpu_seconds;
  const double per_printer_second = 1000.0 / flags.tick_ms;
  const double all_messages = printers * per_printer_second * farm_seconds;
  const double bambu_messages = flags.bambu * per_printer_second * farm_seconds;
  const FinishTimes::Figures quiet = finishes.Tally(FinishTimes::kFarmOnly);
  const FinishTimes::Figures busy = finishes.Tally(FinishTimes::kWithWrk);
  const WrkFigures wrk_figures = ParseWrk(w.wrk_lines);
  auto cpu = [](double seconds, double span) {
    return fmt::format("{:.2f} s ({:.1f}%)", seconds, 100 * seconds / span);
  };
  auto per_message = [](double seconds, double messages) {
    return messages > 0 ? fmt::format("{:.1f} µs", 1e6 * seconds / messages) : std::string("-");
  };
  auto latency_row = [&](const std::string& label, const FinishTimes::Figures& f, double p, bool with_goal) {
    const std::string value = f.latencies_ms.empty() ? std::string("no events") : Ms(Percentile(f.latencies_ms, p));
    PrintRow(label, value, "", with_goal ? fmt::format("< {:.0f} ms", kP99GoalMs) : "",
             with_goal ? PassOrMiss(!f.latencies_ms.empty() && Percentile(f.latencies_ms, p) < kP99GoalMs) : "");
  };

  std::puts("");
  std::fputs(fmt::format("{} Bambu + {} Creality printers, one message each every {} ms ({}); {} s measured: "
                         "{:.0f} s farm only, then {:.0f} s with wrk.\n",
                         flags.bambu, flags.creality, flags.tick_ms,
                         flags.spread ? "spread over the tick" : "all at the start of the tick", flags.seconds,
                         farm_seconds, wrk_seconds)
                 .c_str(),
             stdout);
  std::fputs(fmt::format("Job files: {}. The broker carries the Bambu printers' reports (in and out); the "
                         "agent also takes the Creality printers' messages.\n",
                         flags.ftp ? "served (one vsftpd per Bambu printer; the agent downloads each job's file)"
                                   : "not served (--no-ftp; the agent's downloads fail)")
                 .c_str(),
             stdout);
  std::puts("");
  PrintRow("figure", "agent", "broker (mosquitto)", "goal", "");
  // No goal for the totals: the agent also takes the Creality printers'
  // messages, which the broker never sees; the goal is per message.
  PrintRow("CPU time, farm only (% of a core)", cpu(agent_cpu, farm_seconds), cpu(broker_cpu, farm_seconds), "", "");
  PrintRow("  per message carried", per_message(agent_cpu, all_messages), per_message(broker_cpu, bambu_messages), "",
           "");
  // The agent's CPU over every message it takes, the broker's over the
  // Bambu reports it carries.
  if (broker_pid > 0 && broker_cpu > 0 && all_messages > 0) {
    const double ratio = (agent_cpu / all_messages) / (broker_cpu / bambu_messages);
    // Three decimals, so that a ratio just over the goal does not read as on it.
    PrintRow("  ratio agent / broker per message", fmt::format("{:.3f}", ratio), "",
             fmt::format("<= {:.1f}", kCpuRatioGoal), PassOrMiss(ratio <= kCpuRatioGoal));
  }
  PrintRow("heap allocations per message",
           w.allocations_start && w.allocations_mid && all_messages > 0
               ? fmt::format("{:.2f}", static_cast<double>(*w.allocations_mid - *w.allocations_start) / all_messages)
               : std::string("-"),
           "", "", "");
  PrintRow("CPU time, with wrk", cpu(w.agent_end.cpu_seconds - w.agent_mid.cpu_seconds, wrk_seconds),
           cpu(w.broker_end.cpu_seconds - w.broker_mid.cpu_seconds, wrk_seconds), "", "");
  PrintRow("CPU time before the window", fmt::format("{:.2f} s", w.agent_start.cpu_seconds),
           fmt::format("{:.2f} s", w.broker_start.cpu_seconds), "", "");
  PrintRow("peak RSS (VmHWM)", fmt::format("{:.1f} MiB", w.agent_final.peak_rss_mib),
           fmt::format("{:.1f} MiB", w.broker_final.peak_rss_mib), fmt::format("< {:.0f} MiB", kRssGoalMiB),
           PassOrMiss(w.agent_final.peak_rss_mib < kRssGoalMiB));
  PrintRow("peak RSS before wrk", fmt::format("{:.1f} MiB", w.agent_mid.peak_rss_mib),
           fmt::format("{:.1f} MiB", w.broker_mid.peak_rss_mib), "", "");
  PrintRow("RSS at the end", fmt::format("{:.1f} MiB", w.agent_final.rss_mib),
           fmt::format("{:.1f} MiB", w.broker_final.rss_mib), "", "");
  PrintRow("  of it private / files",
           fmt::format("{:.1f} / {:.1f} MiB", w.agent_final.anon_mib, w.agent_final.file_mib),
           fmt::format("{:.1f} / {:.1f} MiB", w.broker_final.anon_mib, w.broker_final.file_mib), "", "");
  PrintRow("threads (most sampled)", std::to_string(peaks.agent), std::to_string(peaks.broker),
           fmt::format("<= {}", kThreadGoal), PassOrMiss(peaks.agent <= kThreadGoal));
  latency_row("FINISH -> event line, median", quiet, 50, false);
  latency_row("FINISH -> event line, p99", quiet, 99, true);
  PrintRow("  finishes sent / lines matched",
           fmt::format("{} / {}", quiet.sent, quiet.latencies_ms.size() + quiet.before_noted), "", "", "");
  latency_row("  with wrk: median", busy, 50, false);
  latency_row("  with wrk: p99", busy, 99, false);
  PrintRow("  with wrk: sent / matched",
           fmt::format("{} / {}", busy.sent, busy.latencies_ms.size() + busy.before_noted), "", "", "");
  PrintRow(fmt::format("GET /api/status, wrk -t2 -c32 {}s", flags.wrk_seconds),
           fmt::format("{:.0f} req/s", wrk_figures.requests_per_second), "", "", "");
  PrintRow("  wrk mean latency", wrk_figures.latency.empty() ? "-" : wrk_figures.latency, "", "", "");
  PrintRow("farm simulator (this process) CPU", cpu(w.self_mid - w.self_start, farm_seconds), "", "", "");
  std::puts("");
  if (quiet.missed + busy.missed > 0) {
    std::fputs(
        fmt::format("Finishes without an event line: {} (farm only), {} (with wrk).\n", quiet.missed, busy.missed)
            .c_str(),
        stdout);
  }
  if (quiet.before_noted + busy.before_noted > 0) {
    std::fputs(fmt::format("Event lines that came before the farm noted the send (counted as matched, "
                           "left out of the percentiles): {}.\n",
                           quiet.before_noted + busy.before_noted)
                   .c_str(),
               stdout);
  }
  if (!wrk_figures.errors.empty()) std::fputs(("wrk: " + wrk_figures.errors + "\n").c_str(), stdout);
  if (fd_shortages > 0) {
    std::fputs(fmt::format("The agent ran out of file descriptors {} times (\"Too many open files\").\n", fd_shortages)
                   .c_str(),
               stdout);
  }
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string wrk = Prepare();
  if (wrk.empty()) return 1;
  FinishTimes finishes;
  Result<std::unique_ptr<farm::Farm>> farm = StartFarm(flags, finishes);
  if (!farm) {
    std::fputs(("farm: " + farm.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  TempDir dir;
  const uint16_t panel_port = static_cast<uint16_t>(FreeLoopbackPort());
  Result<std::unique_ptr<ChildProcess>> agent = StartAgent(flags, **farm, dir, panel_port);
  if (!agent) {
    std::fputs(("agent: " + agent.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  std::set<std::string> names;
  for (const farm::FarmPrinter& printer : (*farm)->Printers()) names.insert(printer.name);
  // Declared after the agent, so that the reader stops before the agent's
  // object goes.
  std::optional<AgentOutput> output;
  output.emplace(**agent, finishes, std::move(names), flags.agent_log);
  const int broker_pid = (*farm)->Broker() != nullptr ? (*farm)->Broker()->Pid() : 0;
  std::fputs(
      fmt::format("Agent {} started (pid {}), panel on 127.0.0.1:{}.\n", flags.agent, (*agent)->Pid(), panel_port)
          .c_str(),
      stdout);

  ThreadPeaks peaks;
  Window window;
  Status run = AwaitEveryPrinter(**agent, panel_port, flags.bambu + flags.creality, broker_pid, peaks);
  if (run.ok())
    run = Measure(flags, **agent, broker_pid, wrk, panel_port, dir.File("allocations"), finishes, peaks, window);
  if (!run.ok()) {
    std::fputs(("farm_scale_bench: " + run.message() + "\n").c_str(), stderr);
    std::fputs("The agent's last lines:\n", stderr);
    for (const std::string& line : output->LastLines()) std::fputs(("  " + line + "\n").c_str(), stderr);
    return 1;
  }
  const int fd_shortages = output->FdShortages();
  // The agent goes first, then the farm.
  output.reset();
  agent->reset();
  farm->reset();
  PrintReport(flags, window, finishes, peaks, broker_pid, fd_shortages);
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
