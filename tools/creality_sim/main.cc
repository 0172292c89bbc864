// creality-sim: simulated Creality K1-family printers on loopback, one
// io_context for all of them.
//
//   creality-sim [--listen ADDR:PORT]... [--printers N [--first ADDR] [--port P]]
//                [--heart-beat SECONDS] [--play] [--job-seconds S]
//
// Prints "printer <index> ws://<address>:<port>/" per printer once all
// listen, then reads commands, one per line, on standard input:
//
//   <index|all> job PATH SECONDS MM [runout|error CODE]   play a job
//   <index|all> push {"state":1,...}                      send a state change
//   <index|all> runout | load | error CODE | heartbeat | drop | big | binary
//
// Runs until SIGINT or SIGTERM.

#include <unistd.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/num.h"
#include "creality_sim/job_script.h"
#include "creality_sim/printer_sim.h"

namespace vigla::sim {
namespace {

// Printers come from two sources that add up: each --listen names one exactly, and --printers adds
// that many from the address in first, all on the same port. With printers at 0 only the --listen
// ones exist.
struct Flags {
  std::vector<asio::ip::tcp::endpoint> listen;
  int printers = 0;
  std::string first = "127.0.10.1";
  uint16_t port = 9999;
  double heart_beat_seconds = 10;
  bool play = false;
  double job_seconds = 120;
};

constexpr const char* kUsage =
    "usage: creality-sim [--listen ADDR:PORT]... [--printers N [--first ADDR] [--port P]]\n"
    "                    [--heart-beat SECONDS] [--play] [--job-seconds S]\n";

// Splits at the last colon, so that IPv6 works in brackets: "[::1]:9999" gives host "::1" and port
// 9999. Host names are not looked up, and out is left alone on failure.
bool ParseEndpoint(const std::string& text, asio::ip::tcp::endpoint& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  Number port = ParseDecimal(text.substr(colon + 1));
  if (ec || !port.ok || port.value < 0 || port.value > 65535) return false;
  out = {address, static_cast<uint16_t>(port.value)};
  return true;
}

bool ParseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as a number and moves i past it. It runs only after the flag's name
    // has matched; a missing, malformed or out-of-range number then matches no other branch and
    // ends in the final else.
    auto value = [&](Number& n) {
      if (i + 1 >= argc) return false;
      n = ParseDecimal(argv[++i]);
      return n.ok;
    };
    Number n;
    if (arg == "--listen" && i + 1 < argc) {
      asio::ip::tcp::endpoint endpoint;
      if (!ParseEndpoint(argv[++i], endpoint)) return false;
      flags.listen.push_back(endpoint);
    } else if (arg == "--printers" && value(n) && n.value >= 1 && n.value <= 65000) {
      flags.printers = static_cast<int>(n.value);
    } else if (arg == "--first" && i + 1 < argc) {
      flags.first = argv[++i];
    } else if (arg == "--port" && value(n) && n.value >= 0 && n.value <= 65535) {
      flags.port = static_cast<uint16_t>(n.value);
    } else if (arg == "--heart-beat" && value(n) && n.value >= 0) {
      flags.heart_beat_seconds = n.value;
    } else if (arg == "--play") {
      flags.play = true;
    } else if (arg == "--job-seconds" && value(n) && n.value >= 1) {
      flags.job_seconds = n.value;
    } else {
      return false;
    }
  }
  return true;
}

// Consecutive IPv4 addresses from `first`.
bool AddConsecutive(const Flags& flags, std::vector<asio::ip::tcp::endpoint>& out) {
  boost::system::error_code ec;
  asio::ip::address_v4 first = asio::ip::make_address_v4(flags.first, ec);
  if (ec) return false;
  for (int i = 0; i < flags.printers; ++i) {
    out.emplace_back(asio::ip::address_v4(first.to_uint() + static_cast<uint32_t>(i)), flags.port);
  }
  return true;
}

// Jobs one after another with pauses between, now and then with a run-out
// or an error, as a busy farm printer has them.
asio::awaitable<void> PlayForever(std::shared_ptr<CrealityPrinterSim> printer, int index, double job_seconds) {
  // The seed depends on the index alone, so a printer draws the same jobs in every run while its
  // neighbours draw others. Index 2 gives seed 15839.
  std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 1u);
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (int job = 1;; ++job) {
    idle.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 10000)(random)));
    co_await idle.async_wait(asio::use_awaitable);
    JobPlan plan;
    plan.path = "/usr/data/printer_data/gcodes/sim" + std::to_string(index) + "_job" + std::to_string(job) + ".gcode";
    // With 120 job seconds the factor gives 61 to 180 s. The added second keeps the duration above
    // zero after the fraction is cut off.
    plan.duration = std::chrono::seconds(
        static_cast<int64_t>(job_seconds * std::uniform_real_distribution<double>(0.5, 1.5)(random)) + 1);
    plan.used_mm = std::uniform_real_distribution<double>(500, 20000)(random);
    plan.estimated_grams = plan.used_mm * 0.00298;
    // One draw decides the kind of job: 0 to 9 runs out of filament halfway, 95 to 99 fails at 30
    // percent, and the rest go through. The two ranges do not overlap, so no job has both.
    const int dice = std::uniform_int_distribution<int>(0, 99)(random);
    if (dice < 10) plan.run_out_at = 0.5;
    if (dice >= 95) {
      plan.fail_at = 0.3;
      // Gives 2001 to 2003; a draw of 95 leaves remainder 2 and so 2003.
      plan.error_code = 2001 + dice % 3;
    }
    plan.wire.numbers_as_text = dice % 2 == 0;
    // Waiting here keeps the jobs of a printer from overlapping.
    co_await PlayJob(printer, plan);
  }
}

void RunCommand(const std::vector<std::shared_ptr<CrealityPrinterSim>>& printers, const std::string& line) {
  std::istringstream in(line);
  std::string target, command;
  // A line with fewer than two words is ignored without a message.
  if (!(in >> target >> command)) return;
  std::vector<std::shared_ptr<CrealityPrinterSim>> chosen;
  if (target == "all") {
    chosen = printers;
  } else {
    Number index = ParseDecimal(target);
    if (!index.ok || index.value < 0 || index.value >= static_cast<double>(printers.size())) {
      std::cerr << "no printer " << target << "\n";
      return;
    }
    chosen.push_back(printers[static_cast<size_t>(index.value)]);
  }
  std::string rest;
  // The rest of the line is kept whole, so JSON with spaces in it reaches the parser in one piece.
  std::getline(in >> std::ws, rest);
  for (const auto& printer : chosen) {
    // Reading uses the stream up, so each printer gets a fresh one; otherwise "all" would find
    // arguments for the first printer only.
    std::istringstream args(rest);
    if (command == "job") {
      JobPlan plan;
      double seconds = 0, mm = 0;
      std::string twist;
      if (!(args >> plan.path >> seconds >> mm)) {
        std::cerr << "job PATH SECONDS MM [runout|error CODE]\n";
        // Returns instead of going on, as the same text would fail for every chosen printer and
        // repeat the message.
        return;
      }
      // Fractions of a second are dropped: 2.5 becomes 2, and 0.5 becomes 0, which PlayJob plays
      // as a single step.
      plan.duration = std::chrono::seconds(static_cast<int64_t>(seconds));
      plan.used_mm = mm;
      if (args >> twist) {
        if (twist == "runout") plan.run_out_at = 0.5;
        // The job fails halfway only if a code follows; "error" alone plays a normal job.
        if (twist == "error" && (args >> plan.error_code)) plan.fail_at = 0.5;
      }
      // The job is started, not waited for, so further commands are read while it plays, and a
      // second job for the same printer runs alongside the first.
      asio::co_spawn(printer->Executor(), PlayJob(printer, plan), asio::detached);
    } else if (command == "push") {
      Result<JsonValue> delta = ParseJson(rest);
      if (!delta || !delta->IsObject()) {
        std::cerr << "push needs a JSON object\n";
        return;
      }
      printer->Push(delta->AsObject());
    } else if (command == "runout") {
      printer->Push(FilamentRunOut());
    } else if (command == "load") {
      printer->Push(FilamentLoaded());
    } else if (command == "error") {
      // Without a number the code stays 0, which clears the error.
      int64_t code = 0;
      args >> code;
      printer->Push(PrinterError(code));
    } else if (command == "heartbeat") {
      printer->SendHeartBeat();
    } else if (command == "drop") {
      printer->DropConnections();
    } else if (command == "big") {
      // Asks for 8388609 bytes, one more than 8 MiB.
      printer->SendPadded(8 * 1024 * 1024 + 1);
    } else if (command == "binary") {
      printer->SendBinary(std::string("\x01\x02\x03", 3));
    } else {
      std::cerr << "unknown command " << command << "\n";
      return;
    }
  }
}

// Takes both arguments by reference, so they must outlive the coroutine's run; Main holds them
// until io.run() returns.
asio::awaitable<void> ReadCommands(asio::posix::stream_descriptor& input,
                                   const std::vector<std::shared_ptr<CrealityPrinterSim>>& printers) {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    // A read may bring in more than one line. n counts up to and including the first newline, so
    // "2 drop" with its newline gives 7 and passes on 6 characters; the remainder stays in the
    // buffer for the next round. Text without a final newline is not run.
    const size_t n = co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n',
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // end of input: the printers go on
    RunCommand(printers, buffer.substr(0, n - 1));
    buffer.erase(0, n);
  }
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::cerr << kUsage;
    return 2;
  }
  // The --listen printers come first and the consecutive ones after them, which fixes the indexes
  // that commands use.
  std::vector<asio::ip::tcp::endpoint> endpoints = flags.listen;
  if (!AddConsecutive(flags, endpoints) || endpoints.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  asio::io_context io;
  std::vector<std::shared_ptr<CrealityPrinterSim>> printers;
  for (const auto& endpoint : endpoints) {
    CrealityPrinterSim::Options options;
    options.address = endpoint.address();
    options.port = endpoint.port();
    options.heart_beat = std::chrono::milliseconds(static_cast<int64_t>(flags.heart_beat_seconds * 1000));
    // One printer that cannot start ends the program with status 1, before any address is printed;
    // bad flags end it with 2.
    Result<std::shared_ptr<CrealityPrinterSim>> printer = CrealityPrinterSim::Start(io.get_executor(), options);
    if (!printer) {
      std::cerr << printer.error().message() << "\n";
      return 1;
    }
    printers.push_back(*printer);
  }
  for (size_t i = 0; i < printers.size(); ++i) {
    // Asks the running printer for its endpoint, because with port 0 the real port is known only
    // after the start.
    const auto endpoint = printers[i]->Endpoint();
    std::cout << "printer " << i << " ws://" << endpoint.address().to_string() << ":" << endpoint.port() << "/\n";
    if (flags.play) {
      asio::co_spawn(printers[i]->Executor(), PlayForever(printers[i], static_cast<int>(i), flags.job_seconds),
                     asio::detached);
    }
  }
  // Output to a pipe is buffered and io.run() blocks until a signal, so without the flush a
  // reading program could wait for these lines in vain.
  std::cout.flush();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes io.run() return with jobs and reads still pending, which gives the
  // normal exit status 0.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // Commands come from standard input when it is a pipe or a terminal.
  asio::posix::stream_descriptor input(io);
  boost::system::error_code ec;
  // The descriptor closes what it owns, so it gets a duplicate and standard input itself stays
  // open. If the input cannot be watched, as a regular file under epoll, the printers run without
  // commands.
  input.assign(::dup(STDIN_FILENO), ec);
  if (!ec) asio::co_spawn(io, ReadCommands(input, printers), asio::detached);
  // This single thread runs the printers, the jobs and the command reader, so they take turns
  // instead of running in parallel.
  io.run();
  return 0;
}

}  // namespace
}  // namespace vigla::sim

int main(int argc, char** argv) { return vigla::sim::Main(argc, argv); }
