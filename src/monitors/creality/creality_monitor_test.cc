#include "monitors/creality/creality_monitor.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "monitors/creality/creality_test_support.h"

namespace vigla::testing {
namespace {

using sim::CrealityPrinterSim;
using Requests = std::vector<std::string>;

// A port that nothing listens on: the printer is switched off.
uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

size_t ThreadCount() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

using CrealityMonitorTest = CrealityTest;

TEST_F(CrealityMonitorTest, FirstCycleAsksForEverythingThenEveryTenthCycleAgain) {
  Pair k1 = Connected();
  EXPECT_EQ(LogLines("Creality bağlandı: K1C Atölye"), 1);
  EXPECT_EQ(k1.printer->GetObserved().requests, (Requests{"ReqPrinterPara", "reqHistory", "reqGcodeFile"}));

  for (size_t cycle = 1; cycle <= 10; ++cycle) {
    ASSERT_TRUE(NextWaitIs(kIdle)) << cycle;
    const size_t before = k1.printer->GetObserved().requests.size();
    clock_.Advance(kIdle);
    const size_t expected = cycle == 10 ? 3 : 1;
    ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().requests.size() == before + expected; })) << cycle;
  }
  Requests requests = k1.printer->GetObserved().requests;
  Requests tenth(requests.end() - 3, requests.end());
  EXPECT_EQ(tenth, (Requests{"ReqPrinterPara", "reqHistory", "reqGcodeFile"}));
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "ReqPrinterPara"), 11);
}

TEST_F(CrealityMonitorTest, PollWaitFollowsThePrinterState) {
  Pair k1 = Connected();
  EXPECT_TRUE(NextWaitIs(kIdle));  // idle printer
  // A change during a wait does not shorten that wait, only the next one.
  Push(k1, JsonObject{{"state", 1}});
  EXPECT_TRUE(NextWaitIs(kIdle));
  clock_.Advance(kIdle);
  EXPECT_TRUE(NextWaitIs(kActive));
  // Numbers come as text too; 2 (finished) is not printing.
  Push(k1, JsonObject{{"state", "2"}});
  clock_.Advance(kActive);
  EXPECT_TRUE(NextWaitIs(kIdle));
  Push(k1, JsonObject{{"state", " 1.0 "}});
  clock_.Advance(kIdle);
  EXPECT_TRUE(NextWaitIs(kActive));
}

TEST_F(CrealityMonitorTest, PollIntervalsAreHeldBetweenASecondAndADay) {
  struct Case {
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds wait;
  } cases[] = {
      {0s, 1s}, {-5s, 1s}, {500ms, 1s}, {1500ms, 1500ms}, {std::chrono::nanoseconds::max(), 24h},
  };
  std::shared_ptr<CrealityPrinterSim> printer = StartPrinter();
  ASSERT_NE(printer, nullptr);
  for (const Case& c : cases) {
    poll_idle_ = c.idle;
    std::shared_ptr<CrealityMonitor> monitor = StartMonitor(K1C(), printer->Endpoint().port());
    EXPECT_TRUE(NextWaitIs(c.wait)) << c.idle.count();
    monitor->Stop();
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 0; }));
  }
}

TEST_F(CrealityMonitorTest, HeartBeatIsAnsweredWithOkAndIsNotNews) {
  Pair k1 = Connected();
  const JsonValue first_seen = k1.monitor->Summary().at("lastSeen");
  EXPECT_EQ(first_seen, JsonValue(int64_t{1728000000}));

  clock_.Advance(5s);  // below the poll wait: nothing else arrives
  const int replies = k1.printer->GetObserved().heart_beat_replies;
  k1.printer->SendHeartBeat();
  ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().heart_beat_replies == replies + 1; }));
  EXPECT_EQ(k1.monitor->Summary().at("lastSeen"), first_seen);

  Push(k1, JsonObject{{"printProgress", 1}});
  EXPECT_EQ(k1.monitor->Summary().at("lastSeen"), JsonValue(int64_t{1728000005}));
}

TEST_F(CrealityMonitorTest, RepliesAndRequestsGoOutWholeWhenTheyMeet) {
  Pair k1 = Connected();
  const int replies = k1.printer->GetObserved().heart_beat_replies;
  const size_t requests = k1.printer->GetObserved().requests.size();
  // Heart-beats answered by the reading task while the poll task writes its
  // requests on the same connection.
  // Each cycle's answers are read before the clock moves on, as a printer
  // answers well within a poll interval: one that stays silent for three
  // intervals is taken for lost. The printer queues its answer as it takes
  // the request in, so the settling heart-beat goes out behind that answer.
  for (int cycle = 1; cycle <= 10; ++cycle) {
    for (int i = 0; i < 5; ++i) k1.printer->SendHeartBeat();
    ASSERT_TRUE(NextWaitIs(kIdle));
    Settle(k1);
    const size_t asked = k1.printer->GetObserved().requests.size();
    clock_.Advance(kIdle);
    const size_t expected = cycle == 10 ? 3 : 1;
    ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().requests.size() == asked + expected; })) << cycle;
  }
  EXPECT_TRUE(Eventually([&] { return k1.printer->GetObserved().heart_beat_replies == replies + 60; }));
  EXPECT_TRUE(Eventually([&] { return k1.printer->GetObserved().requests.size() == requests + 12; }));
  EXPECT_EQ(k1.printer->GetObserved().connections, 1);
}

TEST_F(CrealityMonitorTest, StateKeysAreMergedFromTheTopLevelAndParams) {
  Pair k1 = Connected();
  struct Step {
    std::string message;
    std::string status;
    std::string file;
  } steps[] = {
      {R"({"state":1,"printFileName":"/usr/data/printer_data/gcodes/a.gcode"})", "printing", "a.gcode"},
      {R"({"state":2,"params":{"state":1}})", "printing", "a.gcode"},  // "params" wins
      {R"({"method":"set","params":{"state":"0"}})", "idle", "a.gcode"},
      {R"({"printFileName":null})", "idle", ""},  // null replaces
      {R"({"params":"not an object","state":1})", "printing", ""},
      {R"({"printFileName":"b.gcode","unknownKey":7})", "printing", "b.gcode"},
      {R"({"deviceState":1})", "printing", "b.gcode"},  // absent keys stay
      {R"({"state":""})", "idle", "b.gcode"},           // firmware booting
  };
  for (const Step& step : steps) {
    k1.printer->SendText(step.message);
    Settle(k1);
    JsonObject summary = k1.monitor->Summary();
    EXPECT_EQ(summary.at("status"), JsonValue(step.status)) << step.message;
    EXPECT_EQ(summary.at("file"), JsonValue(step.file)) << step.message;
  }
}

TEST_F(CrealityMonitorTest, PanelTellsCancelledAndFailedJobsFromIdleUntilTheNextJobStarts) {
  Pair k1 = Connected();
  // The printer's own sequences: a cancel goes through 7 (stopping) to 4
  // (stopped); a job ended by an error leaves its code standing.
  struct Step {
    std::string message;
    std::string status;
  } steps[] = {
      {R"({"state":1,"printFileName":"a.gcode","err":{"errcode":0,"key":0,"value":""}})", "printing"},
      {R"({"state":7})", "idle"},
      {R"({"state":4})", "stopped"},
      {R"({"nozzleTemp":"190.000000"})", "stopped"},
      {R"({"state":1})", "printing"},
      {R"({"err":{"errcode":2002,"key":0,"value":""}})", "printing"},
      {R"({"state":0})", "failed"},
      {R"({"state":4})", "failed"},
      {R"({"state":1,"err":{"errcode":0,"key":0,"value":""}})", "printing"},
      {R"({"state":2})", "finished"},
      {R"({"state":0})", "idle"},
  };
  for (const Step& step : steps) {
    k1.printer->SendText(step.message);
    Settle(k1);
    EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue(step.status)) << step.message;
  }
}

TEST_F(CrealityMonitorTest, SummaryShowsTemperaturesAndLayersAsTheyCome) {
  Pair k1 = Connected();
  // As the K1C streams them: temperatures as texts, often on their own.
  k1.printer->SendText(R"({"state":1,"printFileName":"a.gcode","nozzleTemp":"210.530000","bedTemp0":"59.970000",)"
                       R"("layer":12,"TotalLayer":230})");
  Settle(k1);
  k1.printer->SendText(R"({"nozzleTemp":"211.020000"})");
  Settle(k1);
  JsonObject summary = k1.monitor->Summary();
  EXPECT_EQ(summary.at("nozzleTemp"), JsonValue(211.0));
  EXPECT_EQ(summary.at("bedTemp"), JsonValue(60.0));
  EXPECT_EQ(summary.at("layer"), JsonValue(int64_t{12}));
  EXPECT_EQ(summary.at("totalLayers"), JsonValue(int64_t{230}));
}

TEST_F(CrealityMonitorTest, InputThatIsNotAJsonObjectIsIgnored) {
  Pair k1 = Connected();
  const std::string junk[] = {
      "not json",    "[1,2,3]",
      R"("text")",   "42",
      "   ",         "ok",
      " ok\n",       R"({"state":1} trailing)",
      "{\"state\":", R"({"state":1,"err":)" + std::string(300, '[') + std::string(300, ']') + "}",
  };
  for (const std::string& text : junk) k1.printer->SendText(text);
  k1.printer->SendBinary(R"({"state":1})");  // binary frames are not read
  k1.printer->SendBinary(std::string("\0\xff\x01", 3));
  Settle(k1);
  EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue("idle"));
  EXPECT_EQ(k1.printer->GetObserved().connections, 1);
  EXPECT_EQ(LogLines("Creality bağlantısı yok"), 0);
}

TEST_F(CrealityMonitorTest, HistoryAloneIsSeenButRunsNoDetection) {
  poll_active_ = poll_idle_ = 1h;  // no poll answers meanwhile
  Pair k1 = Connected();
  Push(k1, sim::JobStarted("/usr/data/printer_data/gcodes/a.gcode", 600));
  ASSERT_EQ(LiveJobs().size(), 1u);
  clock_.Advance(61s);
  k1.printer->SendText(R"({"historyList":[{"filename":"/x/a.gcode","usagematerial":100}]})");
  Settle(k1);
  // A detection pass would have pushed the live job again, a minute later.
  EXPECT_EQ(LiveJobs().size(), 1u);
  EXPECT_EQ(k1.monitor->Summary().at("lastSeen"), JsonValue(int64_t{1728000061}));
  Push(k1, JsonObject{{"printProgress", 10}});
  EXPECT_EQ(LiveJobs().size(), 2u);
}

TEST_F(CrealityMonitorTest, FloodsOfFileNamesAreKeptWithinBounds) {
  poll_active_ = poll_idle_ = 1h;  // only what the test sends arrives
  Pair k1 = Connected();
  // Answers that name ever new files, as a hostile "printer" sent them: tens
  // of thousands of names a message, some of them far too long to be real.
  for (int round = 0; round < 4; ++round) {
    JsonArray history;
    JsonArray files;
    for (int i = 0; i < 20000; ++i) {
      std::string name = "/usr/data/printer_data/gcodes/r" + std::to_string(round) + "_" + std::to_string(i);
      if (i % 100 == 0) name += std::string(CrealityMonitor::kMaxFileNameBytes, 'x');
      history.push_back(JsonObject{{"filename", name}, {"usagematerial", 100}});
      files.push_back(JsonObject{{"name", name}, {"filamentWeight", 3.5}});
    }
    k1.printer->SendText(ToJson(JsonObject{{"historyList", std::move(history)}}).value());
    k1.printer->SendText(ToJson(JsonObject{{"retGcodeFileInfo2", std::move(files)}}).value());
    Settle(k1);
    const CrealityMonitor::KnownFiles known = k1.monitor->Known();
    EXPECT_EQ(known.history, CrealityMonitor::kMaxKnownFiles) << round;
    EXPECT_EQ(known.file_list, CrealityMonitor::kMaxKnownFiles) << round;
  }
  // Still answering, and the next real answers replace the flood.
  k1.printer->SendText(R"({"historyList":[{"filename":"/x/a.gcode","usagematerial":100}],"totalJob":1})");
  k1.printer->SendText(R"({"retGcodeFileInfo2":[]})");
  Push(k1, JsonObject{{"printProgress", 10}});
  EXPECT_EQ(k1.monitor->Known().history, 1u);
  EXPECT_EQ(k1.monitor->Known().file_list, 0u);
  EXPECT_EQ(k1.printer->GetObserved().connections, 1);
}

TEST_F(CrealityMonitorTest, MessageOverEightMebibytesEndsTheConnection) {
  Pair k1 = Connected();
  k1.printer->SendPadded(CrealityMonitor::kMaxMessageBytes);  // at the limit: read
  Settle(k1);
  EXPECT_EQ(k1.printer->GetObserved().connections, 1);

  k1.printer->SendPadded(CrealityMonitor::kMaxMessageBytes + 1);
  ASSERT_TRUE(Eventually([&] { return LogLines("Creality bağlantısı yok (K1C Atölye): ") == 1; }));
  EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue("offline"));
  ASSERT_TRUE(NextWaitIs(2s));
  clock_.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return k1.printer->GetObserved().connections == 2; }));
  EXPECT_TRUE(Eventually([&] { return LogLines("Creality bağlandı: K1C Atölye") == 2; }));
}

TEST_F(CrealityMonitorTest, ConnectionWithNothingButHeartBeatsIsLostAndTriedAgain) {
  // Lost after three poll intervals, and never sooner than half a minute.
  struct Case {
    std::chrono::seconds poll;
    std::chrono::seconds limit;
  } cases[] = {{15s, 45s}, {5s, 30s}};
  for (const Case& c : cases) {
    poll_idle_ = c.poll;
    Pair k1 = Connected();
    ASSERT_NE(k1.printer, nullptr);
    const std::string lost = "Creality bağlantısı yok (K1C Atölye): " + std::to_string(c.limit.count()) +
                             " saniyedir kalp atışından başka mesaj gelmedi";
    const int drops = LogLines("Creality bağlantısı yok");
    k1.printer->SetAnswering(false);  // its service hangs; heart-beats go on
    for (auto at = c.poll; at < c.limit; at += c.poll) {
      ASSERT_TRUE(NextWaitIs(c.poll)) << at.count();
      clock_.Advance(c.poll);
      Settle(k1);
    }
    ASSERT_TRUE(NextWaitIs(c.poll));
    EXPECT_EQ(LogLines("Creality bağlantısı yok"), drops) << c.poll.count();
    EXPECT_EQ(k1.printer->GetObserved().connections, 1);

    clock_.Advance(c.poll);
    ASSERT_TRUE(Eventually([&] { return LogLines(lost) == 1; })) << c.poll.count();
    EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue("offline"));
    EXPECT_EQ(k1.monitor->Summary().at("offlineReason"), JsonValue("silent"));
    // Retried as any lost connection, and a printer that answers again stays.
    k1.printer->SetAnswering(true);
    ASSERT_TRUE(NextWaitIs(2s));
    clock_.Advance(2s);
    ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().connections == 2; }));
    Settle(k1);
    EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue("idle"));
    EXPECT_EQ(k1.monitor->Summary().at("offlineReason"), JsonValue(""));

    k1.monitor->Stop();
    k1.printer->Stop();
    ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 0; }));
  }
}

TEST_F(CrealityMonitorTest, BackOffGrowsAndStartsAgainAfterAConnectionThatLastedAMinute) {
  Pair k1 = Connected();
  auto drop_then_wait = [&](std::chrono::seconds wait) {
    const int connections = k1.printer->GetObserved().connections;
    k1.printer->DropConnections();
    ASSERT_TRUE(NextWaitIs(wait));
    clock_.Advance(wait);
    ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().connections == connections + 1; }));
    Settle(k1);
  };
  // Two drops after short connections: the second waits longer.
  drop_then_wait(2s);
  drop_then_wait(4s);
  // A connection whose polls are answered for a minute was a good one.
  for (int poll = 0; poll < 4; ++poll) {
    ASSERT_TRUE(NextWaitIs(kIdle)) << poll;
    const size_t asked = k1.printer->GetObserved().requests.size();
    clock_.Advance(kIdle);
    ASSERT_TRUE(Eventually([&] { return k1.printer->GetObserved().requests.size() > asked; })) << poll;
    Settle(k1);
  }
  drop_then_wait(2s);
  drop_then_wait(4s);
  EXPECT_EQ(LogLines("Creality bağlantısı yok (K1C Atölye): "), 4);
  // Each drop was a change from reporting to closed and back: one line each way.
  EXPECT_EQ(LogLines("Yazıcıya bağlanılamıyor (K1C Atölye): Yazıcı bağlantıyı kapattı"), 4);
  EXPECT_TRUE(Eventually([&] { return LogLines("Yazıcı yeniden durum bildiriyor: K1C Atölye") == 4; }));
}

TEST_F(CrealityMonitorTest, SwitchedOffPrinterIsTriedAgainWithGrowingWaits) {
  std::shared_ptr<CrealityMonitor> monitor = StartMonitor(K1C(), ClosedPort());
  int attempts = 0;
  for (std::chrono::seconds wait : {2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    ++attempts;
    ASSERT_TRUE(NextWaitIs(wait)) << "after attempt " << attempts;
    EXPECT_EQ(LogLines("Creality bağlantısı yok (K1C Atölye): ws://127.0.0.1:"), attempts);
    clock_.Advance(wait);
  }
  // Stop during the wait: no further attempt, no further line.
  ASSERT_TRUE(NextWaitIs(64s));
  monitor->Stop();
  EXPECT_TRUE(Eventually([&] { return monitor.use_count() == 2; }));  // ours and the fixture's
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  EXPECT_EQ(LogLines("Creality bağlantısı yok"), attempts + 1);
  EXPECT_EQ(monitor->Summary().at("status"), JsonValue("offline"));
  EXPECT_EQ(monitor->Summary().at("offlineReason"), JsonValue("connection_refused"));
  EXPECT_EQ(LogLines("Yazıcıya bağlanılamıyor (K1C Atölye): Yazıcı bağlantıyı reddetti"), 1);
}

TEST_F(CrealityMonitorTest, HandshakeThatNeverCompletesEndsAfterTenSeconds) {
  // Accepts TCP connections (the kernel does) but never answers the upgrade.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<CrealityMonitor> monitor = StartMonitor(K1C(), mute.local_endpoint().port());
  ASSERT_TRUE(NextWaitIs(10s));
  clock_.Advance(9s);
  EXPECT_EQ(LogLines("Creality bağlantısı yok"), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(NextWaitIs(2s));
  EXPECT_EQ(LogLines("bağlantı süresi doldu"), 1);
  EXPECT_EQ(monitor->Summary().at("offlineReason"), JsonValue("no_answer"));
}

TEST_F(CrealityMonitorTest, StopEndsAnOpenConnectionAtOnce) {
  Pair k1 = Connected();
  k1.monitor->Stop();
  EXPECT_TRUE(Eventually([&] { return k1.printer->GetObserved().open_connections == 0; }));
  EXPECT_TRUE(Eventually([&] { return k1.monitor.use_count() == 2; }));
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  EXPECT_EQ(LogLines("Creality bağlantısı yok"), 0);
  EXPECT_EQ(k1.monitor->Summary().at("status"), JsonValue("offline"));
}

TEST_F(CrealityMonitorTest, StopDuringTheHandshakeEndsItAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<CrealityMonitor> monitor = StartMonitor(K1C(), mute.local_endpoint().port());
  ASSERT_TRUE(NextWaitIs(10s));
  monitor->Stop();
  EXPECT_TRUE(Eventually([&] { return monitor.use_count() == 2; })) << monitor.use_count();
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  EXPECT_EQ(LogLines("Creality bağlantısı yok"), 0);
}

TEST_F(CrealityMonitorTest, ManyMonitorsAddNoThreads) {
  constexpr int kPrinters = 200;
  std::vector<std::shared_ptr<CrealityPrinterSim>> printers;
  for (int i = 0; i < kPrinters; ++i) {
    CrealityPrinterSim::Options options;
    options.address = asio::ip::address_v4(0x7F000100u + static_cast<uint32_t>(i) + 1);  // 127.0.1.x
    printers.push_back(StartPrinter(options));
    ASSERT_NE(printers.back(), nullptr);
  }
  const size_t threads_before = ThreadCount();
  for (int i = 0; i < kPrinters; ++i) {
    PrinterInfo info = K1C("CR" + std::to_string(i));
    info.ip = printers[i]->Endpoint().address().to_string();
    StartMonitor(info, printers[i]->Endpoint().port());
  }
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(printers.begin(), printers.end(),
                       [](const auto& p) { return p->GetObserved().requests.size() >= 3; });
  }));
  for (const auto& printer : printers) printer->Push(sim::JobStarted("/usr/data/printer_data/gcodes/a.gcode", 60));
  ASSERT_TRUE(Eventually([&] { return LiveJobs().size() == kPrinters; }));
  const size_t threads_after = ThreadCount();
  EXPECT_EQ(threads_after, threads_before);
  RecordProperty("threads_with_200_monitors", static_cast<int>(threads_after));
}

}  // namespace
}  // namespace vigla::testing
