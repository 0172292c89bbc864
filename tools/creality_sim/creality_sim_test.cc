// The creality-sim program as the farm tool runs it: its own process, its
// printers on loopback addresses, scripted through standard input, watched
// by real monitors.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/event_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "monitors/creality/creality_monitor.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

class CrealitySimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupLog(dir_.File("vigla.log"));
    hub_ = std::make_unique<EventHub>(Store::Open(dir_.File("vigla.db"), clock_.WallNow()).value(), clock_,
                                      [](const Event&, std::stop_token) {});
  }

  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {CREALITY_SIM_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ChildProcess::Options options;
    options.pipe_stdout = true;
    options.pipe_stdin = true;
    options.output_file = dir_.File("sim.err");
    Result<std::unique_ptr<ChildProcess>> program = ChildProcess::Start(argv, options);
    if (!program) {
      ADD_FAILURE() << "creality-sim does not start: " << program.error().message();
      return nullptr;
    }
    return std::move(*program);
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<EventHub> hub_;
  EventLoop loop_{1};
};

TEST_F(CrealitySimProgramTest, PrintersOnTheirOwnAddressesFollowTheScript) {
  std::unique_ptr<ChildProcess> sim =
      Run({"--listen", "127.0.0.1:0", "--printers", "2", "--first", "127.0.3.1", "--port", "0", "--heart-beat", "0"});
  ASSERT_NE(sim, nullptr);
  std::vector<std::pair<std::string, int>> printers;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> line = sim->ReadLine(10s);
    ASSERT_TRUE(line) << line.error().message();
    std::string address;
    int port = 0;
    ASSERT_TRUE(RE2::FullMatch(*line, "printer " + std::to_string(i) + R"( ws://([0-9.]+):(\d+)/)", &address, &port))
        << *line;
    printers.emplace_back(address, port);
  }
  EXPECT_EQ(printers[0].first, "127.0.0.1");
  EXPECT_EQ(printers[1].first, "127.0.3.1");
  EXPECT_EQ(printers[2].first, "127.0.3.2");

  PrinterInfo info;
  info.id = "k1";
  info.name = "K1 Raf";
  info.kind = "creality";
  info.ip = printers[2].first;
  info.serial = "CR9";
  auto monitor = std::make_shared<CrealityMonitor>(info, *hub_, 2s, 15s, loop_.Executor(), clock_,
                                                   static_cast<uint16_t>(printers[2].second));
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return monitor->Summary().at("status") == JsonValue("idle"); }));

  ASSERT_TRUE(sim->WriteLine(R"(2 push {"state":1,"printFileName":"/usr/data/printer_data/gcodes/a.gcode"})").ok());
  ASSERT_TRUE(sim->WriteLine(R"(2 push {"state":2,"usedMaterialLength":1000,"printProgress":100})").ok());
  ASSERT_TRUE(Eventually([&] { return hub_->Recent().size() == 1; }));
  EXPECT_EQ(hub_->Recent()[0].body, "a.gcode · 3 g");

  ASSERT_TRUE(sim->WriteLine("all error 1001").ok());
  ASSERT_TRUE(Eventually([&] { return hub_->Recent().size() == 2; }));
  EXPECT_EQ(hub_->Recent()[0].body, "Hata kodu 1001");

  ASSERT_TRUE(sim->WriteLine("2 drop").ok());
  ASSERT_TRUE(Eventually([&] { return monitor->Summary().at("status") == JsonValue("offline"); }));
  monitor->Stop();
  ASSERT_TRUE(Eventually([&] { return monitor.use_count() == 1; }));

  // Mistakes on standard input are reported and change nothing.
  ASSERT_TRUE(sim->WriteLine("7 drop").ok());
  ASSERT_TRUE(sim->WriteLine("0 fly").ok());
  ASSERT_TRUE(sim->WriteLine("0 push [1]").ok());
  ASSERT_TRUE(Eventually([&] {
    const std::string err = ReadFile(dir_.File("sim.err")).value_or("");
    return err.find("no printer 7") != std::string::npos && err.find("unknown command fly") != std::string::npos &&
           err.find("push needs a JSON object") != std::string::npos;
  }));
  EXPECT_TRUE(sim->Running());
}

TEST_F(CrealitySimProgramTest, BadFlagsEndWithTheUsage) {
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {}, {"--printers", "0"}, {"--listen", "127.0.0.1"}, {"--listen", "nowhere:9999"}, {"--fly"}}) {
    std::unique_ptr<ChildProcess> sim = Run(flags);
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(Eventually([&] { return !sim->Running(); }));
  }
  const std::string err = ReadFile(dir_.File("sim.err")).value_or("");
  size_t usages = 0;
  for (size_t at = err.find("usage: creality-sim"); at != std::string::npos;
       at = err.find("usage: creality-sim", at + 1)) {
    ++usages;
  }
  EXPECT_EQ(usages, 5u);
}

}  // namespace
}  // namespace vigla
