// The farm as the agent meets it: its printers watched by the agent's own
// monitors, and the vigla-farm program started and stopped like a user does.

#include "tools/farm/farm.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <set>

#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "jobfiles/job_archive.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/creality/creality_monitor.h"
#include "monitors/printer_list.h"

namespace vigla::farm {
namespace {

using namespace std::chrono_literals;

bool Accepts(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

size_t PamServicesOf(int pid) {
  glob_t found{};
  ::glob(fmt::format("/etc/pam.d/vigla-ftps-test-{}-*", pid).c_str(), 0, nullptr, &found);
  const size_t n = found.gl_pathc;
  ::globfree(&found);
  return n;
}

TEST(FarmAddressesTest, ConsecutiveLoopbackAddressesWithoutNetworkOrBroadcastEndings) {
  EXPECT_EQ(LoopbackAddresses("127.1.0.254", 3).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"127.1.0.254", "127.1.1.1", "127.1.1.2"}));
  EXPECT_EQ(LoopbackAddresses("127.0.0.1", 0).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  for (const char* bad : {"10.0.0.1", "::1", "127.1", "printer"}) {
    EXPECT_FALSE(LoopbackAddresses(bad, 1)) << bad;
  }
  EXPECT_FALSE(LoopbackAddresses("127.255.255.253", 3));
}

TEST(FarmTest, TheAgentsMonitorsHearEveryKindOfEventFromItsJobs) {
  TempDir dir;
  const DataPaths paths(dir.Path());
  SetupLog(paths.log);
  FarmOptions options;
  // Six Bambu printers begin with the six twists of their family.
  options.bambu = 6;
  options.creality = 2;
  options.first_bambu_address = "127.95.0.1";
  options.first_creality_address = "127.96.0.1";
  options.tick = 100ms;
  Result<std::unique_ptr<Farm>> farm = Farm::Start(options);
  ASSERT_TRUE(farm) << farm.error().message();

  EventHub hub(Store::Open(dir.File("vigla.db"), RealClock().WallNow()).value(), RealClock(),
               [](const Event&, std::stop_token) {});
  // The pool goes first: a job-file task may hold the last reference to a
  // monitor, whose connection needs the loop when it goes.
  EventLoop loop(1);
  WorkerPool workers(2);
  std::vector<std::shared_ptr<Monitor>> monitors;
  std::vector<JsonObject> documents;
  for (const JsonValue& document : (*farm)->PrinterDocuments()) documents.push_back(document.AsObject());
  const std::vector<PrinterInfo> printers = BuildPrinterList(documents, {}, {});
  ASSERT_EQ(printers.size(), 8u);
  for (const PrinterInfo& printer : printers) {
    if (printer.kind == kKindBambu) {
      monitors.push_back(
          BambuMonitor::Create(printer, hub, BambuEnvironment(loop.Executor(), RealClock(), workers, paths)));
    } else {
      monitors.push_back(std::make_shared<CrealityMonitor>(printer, hub, 1s, 1s, loop.Executor(), RealClock()));
    }
    monitors.back()->Start();
  }

  // What each family raised, and the finish bodies with their grams.
  std::set<std::string> heard;
  std::set<std::string> finished_with_grams;
  const std::set<std::string> expected = {"bambu print_finished",
                                          "bambu print_paused",
                                          "bambu filament_out",
                                          "bambu spool_changed",
                                          "bambu hms",
                                          "bambu print_error",
                                          "creality print_finished",
                                          "creality filament_out",
                                          "creality spool_changed",
                                          "creality print_error"};
  // Every job of the Bambu catalogue: its 3MF from /cache, its 3MF from "/",
  // and its plain G-code.
  const std::set<std::string> catalogue = {"Xmas Pud", "Gift box", "TPU sample"};
  auto all_heard = [&] {
    for (const Event& event : hub.Recent()) {
      const std::string family = event.printer_id.rfind("farm-bambu-", 0) == 0 ? "bambu" : "creality";
      heard.insert(family + " " + event.type);
      std::string name;
      if (event.type == kPrintFinished && RE2::FullMatch(event.body, "(.+) · [0-9.]+ g", &name)) {
        finished_with_grams.insert(name);
      }
    }
    if (!std::includes(heard.begin(), heard.end(), expected.begin(), expected.end())) return false;
    return std::includes(finished_with_grams.begin(), finished_with_grams.end(), catalogue.begin(), catalogue.end());
  };
  EXPECT_TRUE(Eventually(all_heard, 180s))
      << "heard: " << fmt::format("{}", fmt::join(heard, ", "))
      << "\nwith grams: " << fmt::format("{}", fmt::join(finished_with_grams, ", ")) << "\n"
      << ReadFile(dir.File("vigla.log")).value_or("");
  for (const auto& monitor : monitors) monitor->Stop();
}

TEST(FarmProgramTest, ServesItsPrintersUntilTerminatedAndLeavesNothingBehind) {
  TempDir dir;
  const std::string printers_file = dir.File("printers.json");
  ChildProcess::Options options;
  options.pipe_stdout = true;
  options.output_file = dir.File("stderr");
  // Started by someone whose files are private by default.
  const mode_t umask = ::umask(077);
  auto farm = ChildProcess::Start({VIGLA_FARM_PATH, "--bambu", "1", "--creality", "1", "--speed", "20", "--first-bambu",
                                   "127.97.0.1", "--first-creality", "127.98.0.1", "--printers-file", printers_file},
                                  options);
  ::umask(umask);
  ASSERT_TRUE(farm) << farm.error().message();
  std::string output;
  auto read_until = [&](const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      Result<std::string> line = (*farm)->ReadLine(1s);
      if (line) output += *line + "\n";
      if (!line && line.error().code() != ErrorCode::kTimeout) break;
    }
    return output.find(text) != std::string::npos;
  };
  ASSERT_TRUE(read_until("ready: 2 printers; printers file " + printers_file + "\n"))
      << output << ReadFile(dir.File("stderr")).value_or("");

  // The printers file is the one the agent reads, and keeps its codes to root.
  Result<std::string> text = ReadFile(printers_file);
  ASSERT_TRUE(text);
  Result<JsonValue> parsed = ParseJson(*text);
  ASSERT_TRUE(parsed && parsed->IsArray()) << *text;
  std::vector<JsonObject> documents;
  for (const JsonValue& document : parsed->AsArray()) documents.push_back(document.AsObject());
  const std::vector<PrinterInfo> printers = BuildPrinterList(documents, {}, {});
  ASSERT_EQ(printers.size(), 2u) << *text;
  EXPECT_EQ(printers[0].kind, kKindCreality);
  EXPECT_EQ(printers[0].ip, "127.98.0.1");
  EXPECT_EQ(printers[1].kind, kKindBambu);
  EXPECT_EQ(printers[1].ip, "127.97.0.1");
  EXPECT_TRUE(RE2::FullMatch(printers[1].access_code, "\\d{8}")) << printers[1].access_code;
  struct stat st {};
  ASSERT_EQ(::stat(printers_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(Accepts("127.97.0.1", kBambuMqttPort));
  EXPECT_TRUE(Accepts("127.98.0.1", kCrealityPort));
  // The printer's FTP server hands out its jobs' archives for its code.
  std::optional<JobArchive> archive =
      DownloadJob3MF("127.97.0.1", printers[1].access_code, "Xmas Pud", "/data/Metadata/plate_1.gcode");
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->bytes.substr(0, 2), "PK");
  EXPECT_EQ(PamServicesOf((*farm)->Pid()), 1u);
  // It plays jobs and says what happens.
  EXPECT_TRUE(read_until(": start Xmas Pud\n")) << output;
  EXPECT_TRUE(read_until("K1C 01: finish cable_clip-")) << output;

  ::kill((*farm)->Pid(), SIGTERM);
  EXPECT_TRUE(read_until("stopped\n")) << output;
  EXPECT_TRUE(Eventually([&] { return !(*farm)->Running(); }, 30s));
  EXPECT_FALSE(Accepts("127.97.0.1", kBambuMqttPort));
  EXPECT_FALSE(Accepts("127.97.0.1", kBambuFtpPort));
  EXPECT_FALSE(Accepts("127.98.0.1", kCrealityPort));
  EXPECT_EQ(PamServicesOf((*farm)->Pid()), 0u);
  EXPECT_EQ(ReadFile(dir.File("stderr")).value_or("?"), "");
}

}  // namespace
}  // namespace vigla::farm
