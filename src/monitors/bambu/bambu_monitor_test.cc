// The monitor against a real mosquitto broker set up like a printer's, with
// the simulated printer publishing through it and vsftpd serving job files.

#include "monitors/bambu/bambu_monitor.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <future>
#include <regex>

#include "base/data_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/num.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/occurrences.h"
#include "base/testing/temp_dir.h"
#include "base/wall_time.h"
#include "events/testing/recording_hub.h"
#include "jobfiles/plate_gcode.h"
#include "jobfiles/testing/vsftpd_server.h"
#include "monitors/testing/bambu_sample.h"
#include "tools/bambu_sim/job_files.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/bambu_sim/mosquitto_broker.h"
#include "tools/bambu_sim/reports.h"
#include "tools/bambu_sim/simulated_printer.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

constexpr char kSerial[] = "01S00C123456789";

int ThreadCount() {
  int n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return n;
}

class BambuMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupLog(paths_.log);
    auto broker = sim::MosquittoBroker::StartOnePrinter(testing::kBambuAccessCode);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
  }
  void TearDown() override {
    for (auto& m : monitors_) m->Stop();
    for (auto& p : printers_) p->Stop();
  }

  std::shared_ptr<sim::SimulatedPrinter> Printer(
      std::string serial = kSerial, JsonObject report = sim::LoadReport("bambu_p1p_pushall_finish_noams.json")) {
    auto printer = sim::SimulatedPrinter::Create(
        loop_.Executor(), clock_, {serial, "127.0.0.1", broker_->Port(), testing::kBambuAccessCode, std::move(report)});
    printers_.push_back(printer);
    printer->Start();
    return printer;
  }

  std::shared_ptr<BambuMonitor> Monitor(std::string serial = kSerial, std::string code = testing::kBambuAccessCode,
                                        uint16_t ftps_port = 0) {
    BambuEnvironment env(loop_.Executor(), clock_, workers_, paths_);
    env.mqtt_port = mqtt_port_.value_or(broker_->Port());
    env.mqtt_keep_alive = keep_alive_;
    env.ftps.port = ftps_port != 0 ? ftps_port : static_cast<uint16_t>(FreeLoopbackPort());
    auto monitor = BambuMonitor::Create(PrinterInfo{"doc-" + serial, "Atölye " + serial.substr(serial.size() - 3),
                                                    "bambu", "127.0.0.1", std::move(code), std::move(serial)},
                                        hub_->Hub(), env);
    monitors_.push_back(monitor);
    return monitor;
  }

  static bool Online(const BambuMonitor& m) { return m.Summary().at("status") != JsonValue("offline"); }
  static JsonValue SummaryOf(const BambuMonitor& m, const char* member) { return m.Summary().at(member); }

  // Reports a change of progress and waits until the monitor has it: every
  // report sent before has been handled then.
  void Sync(sim::SimulatedPrinter& printer, const BambuMonitor& monitor) {
    const double marker = ++marker_ / 1000.0;
    printer.Report(JsonObject{{"mc_percent", marker}});
    ASSERT_TRUE(Eventually([&] { return SummaryOf(monitor, "progress") == JsonValue(marker); }));
  }

  // Starts the monitor once the printer listens, and returns when the
  // printer's full report has been handled.
  void Connect(sim::SimulatedPrinter& printer, BambuMonitor& monitor) {
    ASSERT_TRUE(Eventually([&] { return printer.Ready(); }));
    const int before = printer.PushallRequests();
    monitor.Start();
    ASSERT_TRUE(Eventually([&] { return printer.PushallRequests() > before; }));
    Sync(printer, monitor);
  }

  std::vector<std::string> Types() const { return hub_->Types(); }
  std::vector<Event> Events() const { return hub_->Events(); }
  std::vector<std::pair<std::string, JsonObject>> LiveJobs() const { return hub_->LiveJobs(); }

  // The agent stops (its monitor and then its hub, which writes what
  // waited) and starts again over the same data folder; returns the new
  // monitor, not yet started.
  std::shared_ptr<BambuMonitor> RestartAgent(std::shared_ptr<BambuMonitor>& monitor) {
    monitor->Stop();
    std::erase(monitors_, monitor);
    EXPECT_TRUE(Eventually([&] { return monitor.use_count() == 1; })) << "a task still holds the monitor";
    monitor.reset();
    hub_.reset();
    hub_ = std::make_unique<RecordingHub>(dir_.File("vigla.db"), clock_);
    return Monitor(kSerial, testing::kBambuAccessCode, ftp_->Port());
  }
  // The files the printer's FTP server sent so far.
  int Transfers() const {
    int n = 0;
    for (const std::string& command : ftp_->Commands()) n += command.starts_with("RETR ");
    return n;
  }
  // The statuses of the live jobs written, in order.
  std::vector<std::string> LiveStatuses() const {
    std::vector<std::string> statuses;
    for (const auto& [id, job] : LiveJobs()) statuses.push_back(TextMember(job, "status"));
    return statuses;
  }
  // Whether a live job from the `after`th on holds the job's figures: the
  // one written as the job is taken up has none yet.
  bool FiguresWritten(size_t after = 0) const {
    const std::vector<std::pair<std::string, JsonObject>> jobs = LiveJobs();
    for (size_t i = after; i < jobs.size(); ++i) {
      if (Num(jobs[i].second, "totalGrams").value > 0) return true;
    }
    return false;
  }
  std::string AgentLog() { return ReadFile(dir_.File("vigla.log")).value_or(""); }
  std::string UnixSeconds() const { return std::to_string(vigla::UnixSeconds(clock_.WallNow())); }

  // Serves the real X1C job archive (58.41 g) as `job` from an FTP server
  // and starts that job on a new printer that a new monitor watches;
  // returns once the job's figures have arrived, in the live job written
  // after the one of the job's start.
  void StartJobWithFigures(const sim::SimJob& job, std::shared_ptr<sim::SimulatedPrinter>& printer,
                           std::shared_ptr<BambuMonitor>& monitor) {
    ASSERT_NO_FATAL_FAILURE(StartFtp());
    ASSERT_TRUE(sim::ServeJobArchive(*ftp_, job, archive_).ok());
    printer = Printer();
    monitor = Monitor(kSerial, testing::kBambuAccessCode, ftp_->Port());
    Connect(*printer, *monitor);
    printer->Report(sim::Prepare(job));
    ASSERT_TRUE(Eventually([&] { return FiguresWritten(); }, 60s)) << AgentLog();
  }

  // A G-code job on one AMS with four untagged spools, its filament mapped
  // to tray 0, which runs out at layer 4: tray 1, outside the mapping, takes
  // over.
  void StartRefilledJob(const sim::SimJob& job, const std::string& gcode,
                        std::shared_ptr<sim::SimulatedPrinter>& printer, std::shared_ptr<BambuMonitor>& monitor) {
    ASSERT_NO_FATAL_FAILURE(StartGcodeJob(job, gcode, printer, monitor, JsonObject{{"mapping", JsonArray{0}}},
                                          sim::LoadReport("bambu_p1p_pushall_failed_1ams.json")));
    auto feeding = [](const char* tray) { return JsonObject{{"ams", JsonObject{{"tray_now", tray}}}}; };
    printer->Report(sim::Printing(job, 10));
    printer->Report(feeding("0"));
    printer->Report(sim::Printing(job, 40));
    printer->Report(feeding("255"));
    printer->Report(feeding("1"));
  }

  // vsftpd for the printer's job files, and the real X1C archive in archive_.
  void StartFtp() {
    testing::VsftpdConfig ftp_config;
    ftp_config.access_code = testing::kBambuAccessCode;
    auto ftp = testing::VsftpdServer::Start(ftp_config);
    ASSERT_TRUE(ftp) << ftp.error().message();
    ftp_ = std::move(*ftp);
    Result<std::string> archive =
        ReadFile(std::string(VIGLA_JOBFILES_TESTDATA) + "/bambu_x1c_xmas_pud_bs010707.gcode.3mf");
    ASSERT_TRUE(archive);
    archive_ = std::move(*archive);
  }

  // The G-code of a job served as its file, then the job started on a new
  // printer that starts from `report`; returns once the figures arrived.
  void StartGcodeJob(const sim::SimJob& job, const std::string& gcode, std::shared_ptr<sim::SimulatedPrinter>& printer,
                     std::shared_ptr<BambuMonitor>& monitor, JsonObject first, JsonObject report) {
    ASSERT_NO_FATAL_FAILURE(StartFtp());
    ASSERT_TRUE(sim::ServeJobGcode(*ftp_, job, gcode).ok());
    printer = Printer(kSerial, std::move(report));
    monitor = Monitor(kSerial, testing::kBambuAccessCode, ftp_->Port());
    Connect(*printer, *monitor);
    JsonObject prepare = sim::Prepare(job);
    prepare.merge(std::move(first));
    printer->Report(prepare);
    ASSERT_TRUE(Eventually([&] { return FiguresWritten(); }, 60s)) << AgentLog();
  }

  // One run of the agent over `database`: a hub and a monitor of the
  // printer, connected; `during` runs while it watches. Gives the events the
  // hub holds then, oldest first, those of the earlier runs included (its
  // recent list keeps them).
  std::vector<Event> EventsAfterAnAgentRun(sim::SimulatedPrinter& printer, const std::string& database,
                                           const std::function<void(BambuMonitor&)>& during) {
    RecordingHub hub(database, clock_);
    BambuEnvironment env(loop_.Executor(), clock_, workers_, paths_);
    env.mqtt_port = broker_->Port();
    env.ftps.port = static_cast<uint16_t>(FreeLoopbackPort());
    auto monitor = BambuMonitor::Create(PrinterInfo{"doc-" + printer.Serial(), "Atölye", "bambu", "127.0.0.1",
                                                    testing::kBambuAccessCode, printer.Serial()},
                                        hub.Hub(), env);
    Connect(printer, *monitor);
    during(*monitor);
    monitor->Stop();
    // Gone before its hub: nothing it still has under way reaches the hub.
    EXPECT_TRUE(Eventually([&] { return monitor.use_count() == 1; }));
    monitor.reset();
    return hub.Events();
  }
  // The bodies of the warnings among them.
  std::vector<std::string> WarningsAfterAnAgentRun(sim::SimulatedPrinter& printer, const std::string& database,
                                                   const std::function<void(BambuMonitor&)>& during) {
    std::vector<std::string> told;
    for (const Event& event : EventsAfterAnAgentRun(printer, database, during)) {
      if (event.type == kHms) told.push_back(event.body);
    }
    return told;
  }

  // Moves the fake clock on in steps until the condition holds.
  template <typename Pred>
  bool AdvanceUntil(Pred pred, std::chrono::seconds most, std::chrono::seconds step = 1s) {
    for (std::chrono::seconds done{0}; done <= most; done += step) {
      if (Eventually(pred, 100ms)) return true;
      clock_.Advance(step);
    }
    return false;
  }

  TempDir dir_;
  const DataPaths paths_{dir_.Path()};
  FakeClock clock_;
  std::unique_ptr<RecordingHub> hub_ = std::make_unique<RecordingHub>(dir_.File("vigla.db"), clock_);
  std::unique_ptr<sim::MosquittoBroker> broker_;
  EventLoop loop_{2};
  // After the loop: joined first, so no job-file work finishes onto a loop
  // that is gone.
  WorkerPool workers_{2};
  std::vector<std::shared_ptr<sim::SimulatedPrinter>> printers_;
  std::vector<std::shared_ptr<BambuMonitor>> monitors_;
  int marker_ = 0;
  std::chrono::seconds keep_alive_{60};
  std::optional<uint16_t> mqtt_port_;  // the broker's unless set
  std::unique_ptr<testing::VsftpdServer> ftp_;
  std::string archive_;
};

TEST_F(BambuMonitorTest, ConnectsAsThePrinterExpectsAndAsksForAFullReport) {
  auto printer = Printer();
  ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
  auto monitor = Monitor();
  EXPECT_EQ(SummaryOf(*monitor, "status"), JsonValue("offline"));
  monitor->Start();
  // The full report arrives: the P1P's finished job.
  ASSERT_TRUE(Eventually([&] { return SummaryOf(*monitor, "status") == JsonValue("finished"); })) << broker_->Log();
  EXPECT_EQ(SummaryOf(*monitor, "file"),
            JsonValue(TextMember(sim::LoadReport("bambu_p1p_pushall_finish_noams.json"), "subtask_name")));
  EXPECT_EQ(printer->PushallRequests(), 1);
  EXPECT_EQ(printer->LastPushall(), R"({"pushing":{"sequence_id":"0","command":"pushall"}})");
  EXPECT_EQ(printer->LastPushall().size(), 51u);

  const std::string log = broker_->Log();
  // MQTT 3.1.1 (p2), clean session (c1), keep-alive 60 s, user bblp, and an
  // identifier from the serial's last six characters and the time.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(as (vigla-456789-(\d{1,5})) \(p2, c1, k60, u'bblp'\))"))) << log;
  EXPECT_EQ(std::to_string(std::stoi(m[2].str())), m[2].str());  // no leading zeros
  EXPECT_EQ(testing::Occurrences(log, "Received SUBSCRIBE from " + m[1].str()), 1);
  EXPECT_EQ(testing::Occurrences(log, "device/" + std::string(kSerial) + "/report (QoS 0)"), 1) << log;
  EXPECT_EQ(testing::Occurrences(AgentLog(), "Bambu bağlandı: Atölye 789"), 1);
  EXPECT_TRUE(Types().empty());
}

// A printing printer reports every second; the agent must still ping it, or
// the broker (which enforces the keep-alive as the printer's own does) drops
// the connection and every reconnection asks for another full report.
TEST_F(BambuMonitorTest, KeepsTheConnectionWhileReportsFlow) {
  keep_alive_ = 5s;  // pings every few seconds of the test
  auto printer = Printer();
  auto monitor = Monitor();
  Connect(*printer, *monitor);
  // Four keep-alive periods of reports, one a second; the agent's clock
  // runs ahead of real time, well short of the next full-report request.
  for (int i = 1; i <= 20; ++i) {
    printer->Report(JsonObject{{"mc_percent", i}});
    for (int step = 0; step < 4; ++step) {
      std::this_thread::sleep_for(250ms);
      clock_.Advance(1s);
    }
  }
  Sync(*printer, *monitor);
  const std::string log = broker_->Log();
  EXPECT_EQ(testing::Occurrences(log, "exceeded timeout"), 0) << log;
  EXPECT_GE(testing::Occurrences(log, "Received PINGREQ from vigla-456789-"), 2) << log;
  EXPECT_EQ(testing::Occurrences(log, " as vigla-456789-"), 1) << log;
  EXPECT_EQ(testing::Occurrences(log, "Received SUBSCRIBE from vigla-456789-"), 1) << log;
  EXPECT_EQ(printer->PushallRequests(), 1);
  EXPECT_EQ(testing::Occurrences(AgentLog(), "Bambu bağlandı: Atölye 789"), 1);
}

TEST_F(BambuMonitorTest, AWrongAccessCodeNeverConnects) {
  auto printer = Printer();
  auto monitor = Monitor(kSerial, "11111111");
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "not authorised") >= 1; }))
      << broker_->Log();
  // The next attempt waits ten seconds.
  ASSERT_TRUE(Eventually([&] { return clock_.NextAlarm() == clock_.Now() + 10s; }));
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "not authorised") >= 2; }))
      << broker_->Log();
  EXPECT_EQ(SummaryOf(*monitor, "status"), JsonValue("offline"));
  EXPECT_EQ(SummaryOf(*monitor, "lastSeen"), JsonValue(int64_t{0}));
  EXPECT_EQ(printer->PushallRequests(), 0);
}

// A typo in the access code must not read as a network fault: each printer
// says why it is offline, on its card and once in the log.
TEST_F(BambuMonitorTest, TellsWhyAPrinterIsOffline) {
  auto printer = Printer();
  ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
  auto refused = Monitor(kSerial, "11111111");
  // Connected, but no printer reports on the topic of this serial.
  auto wrong_serial = Monitor("01S00C000000000");
  mqtt_port_ = static_cast<uint16_t>(FreeLoopbackPort());
  auto dead = Monitor("01S00C000000555");
  mqtt_port_.reset();
  for (auto& m : {refused, wrong_serial, dead}) m->Start();

  auto reason = [](const BambuMonitor& m) { return SummaryOf(m, "offlineReason"); };
  ASSERT_TRUE(Eventually([&] { return reason(*refused) == JsonValue("access_code_refused"); })) << broker_->Log();
  ASSERT_TRUE(Eventually([&] { return reason(*dead) == JsonValue("connection_refused"); }));
  ASSERT_TRUE(Eventually([&] { return Online(*wrong_serial); }));
  EXPECT_EQ(reason(*wrong_serial), JsonValue(""));
  ASSERT_TRUE(AdvanceUntil([&] { return reason(*wrong_serial) == JsonValue("silent"); }, 31s));
  EXPECT_EQ(SummaryOf(*wrong_serial, "status"), JsonValue("offline"));
  EXPECT_EQ(SummaryOf(*refused, "attention"),
            JsonValue("Erişim kodu reddedildi — yazıcının LAN erişim kodunu kontrol edin"));

  // The attempts go on; the log tells each reason once.
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), "not authorised") >= 3; }));
  const std::string log = AgentLog();
  EXPECT_EQ(testing::Occurrences(log, "Yazıcıya bağlanılamıyor (Atölye 789): Erişim kodu reddedildi"), 1) << log;
  EXPECT_EQ(testing::Occurrences(log, "Yazıcıya bağlanılamıyor (Atölye 555): Yazıcı bağlantıyı reddetti"), 1) << log;
  EXPECT_EQ(testing::Occurrences(log, "Yazıcıya bağlanılamıyor (Atölye 000): Bağlı ama durum bildirmiyor"), 1) << log;
  EXPECT_EQ(testing::Occurrences(log, "Yazıcıya bağlanılamıyor"), 3) << log;
}

TEST_F(BambuMonitorTest, APrinterThatReportsAgainHasNoReason) {
  auto printer = Printer();
  auto monitor = Monitor();
  Connect(*printer, *monitor);
  EXPECT_EQ(SummaryOf(*monitor, "offlineReason"), JsonValue(""));
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return SummaryOf(*monitor, "offlineReason") == JsonValue("closed_by_printer"); }));
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
  ASSERT_TRUE(AdvanceUntil([&] { return Online(*monitor); }, 130s)) << broker_->Log();
  EXPECT_EQ(SummaryOf(*monitor, "offlineReason"), JsonValue(""));
  EXPECT_EQ(SummaryOf(*monitor, "attention"), JsonValue(""));
  EXPECT_EQ(testing::Occurrences(AgentLog(), "Yazıcı yeniden durum bildiriyor: Atölye 789"), 1);
}

TEST_F(BambuMonitorTest, FullReportsOnEveryConnectionAndEveryFiveMinutesOfReports) {
  auto printer = Printer();
  auto monitor = Monitor();
  Connect(*printer, *monitor);
  ASSERT_EQ(printer->PushallRequests(), 1);

  clock_.Advance(299s);
  Sync(*printer, *monitor);
  EXPECT_EQ(printer->PushallRequests(), 1);
  clock_.Advance(2s);
  // Reports that are not handled do not ask for anything.
  printer->SendRaw("not json");
  printer->SendRaw(R"({"print":[1,2]})");
  printer->SendRaw(R"({"mc_percent":5})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(printer->PushallRequests(), 1);
  Sync(*printer, *monitor);
  EXPECT_TRUE(Eventually([&] { return printer->PushallRequests() == 2; }));

  // A new connection asks at once, however recent the last request.
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !Online(*monitor); }));
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
  ASSERT_TRUE(AdvanceUntil([&] { return Online(*monitor); }, 130s)) << broker_->Log();
  EXPECT_TRUE(Eventually([&] { return printer->PushallRequests() == 3; }));
  // The loss is told once however many attempts the outage took, and the
  // return as a connection.
  EXPECT_EQ(testing::Occurrences(AgentLog(), "Bambu bağlantısı koptu: Atölye 789"), 1);
  EXPECT_EQ(testing::Occurrences(AgentLog(), "Bambu bağlandı: Atölye 789"), 2);
}

TEST_F(BambuMonitorTest, AJobThatEndsWhileTheBrokerIsDownIsStillTold) {
  sim::SimJob job{"Kalemlik", "Kalemlik.gcode.3mf", "0", 40};
  auto printer = Printer();
  auto monitor = Monitor();
  Connect(*printer, *monitor);
  const std::string start = UnixSeconds();
  printer->Report(sim::Prepare(job));
  printer->Report(sim::Printing(job, 60));
  ASSERT_TRUE(Eventually([&] { return SummaryOf(*monitor, "status") == JsonValue("printing"); }));

  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !Online(*monitor); }));
  EXPECT_EQ(SummaryOf(*monitor, "file"), JsonValue("Kalemlik"));  // the state outlives the connection
  printer->Report(sim::Finished());                               // reaches no one
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
  // The full report after reconnecting carries the finish.
  ASSERT_TRUE(AdvanceUntil([&] { return Types() == std::vector<std::string>{"print_finished"}; }, 130s))
      << broker_->Log();
  EXPECT_EQ(Events()[0].body, "Kalemlik");
  EXPECT_EQ(Events()[0].dedup_key, "bambu:01S00C123456789|finish|Kalemlik|" + start);
}

// The broker (the printer's own, which restarts with its network) goes
// down while the job finishes: the finish is told once as the connection
// comes back, and neither another broker restart nor an agent restart
// tells it again.
TEST_F(BambuMonitorTest, AJobThatFinishesWhileTheBrokerRestartsIsToldOnceThroughMoreRestarts) {
  sim::SimJob job{"Kalemlik", "Kalemlik.gcode.3mf", "0", 40};
  auto printer = Printer();
  const std::string database = dir_.File("agent.db");
  auto broker_restart = [&](BambuMonitor& monitor, const std::function<void()>& meanwhile) {
    broker_->Stop();
    ASSERT_TRUE(Eventually([&] { return !Online(monitor); }));
    meanwhile();
    ASSERT_TRUE(broker_->Restart().ok());
    ASSERT_TRUE(Eventually([&] { return printer->Ready(); }));
    ASSERT_TRUE(AdvanceUntil([&] { return Online(monitor); }, 130s)) << broker_->Log();
    Sync(*printer, monitor);
  };
  auto finishes = [](const std::vector<Event>& events) {
    std::vector<std::string> keys;
    for (const Event& event : events) {
      if (event.type == kPrintFinished) keys.push_back(event.dedup_key);
    }
    return keys;
  };
  std::string start;
  std::vector<Event> events = EventsAfterAnAgentRun(*printer, database, [&](BambuMonitor& monitor) {
    start = UnixSeconds();
    printer->Report(sim::Prepare(job));
    printer->Report(sim::Printing(job, 60));
    Sync(*printer, monitor);
    broker_restart(monitor, [&] { printer->Report(sim::Finished()); });  // reaches no one
    broker_restart(monitor, [] {});
  });
  EXPECT_EQ(finishes(events), std::vector<std::string>{"bambu:01S00C123456789|finish|Kalemlik|" + start});
  clock_.Advance(10min);
  events = EventsAfterAnAgentRun(*printer, database, [&](BambuMonitor& monitor) { broker_restart(monitor, [] {}); });
  EXPECT_EQ(finishes(events).size(), 1u);
  std::optional<RunStart> run = RecordingHub(database, clock_).Hub().LastRun("bambu:01S00C123456789");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "finished");
}

// G-code of `layers` layers, one filament, front-loaded: layer k feeds
// 100 × (layers + 1 − k) mm.
std::string LayeredGcode(int layers) {
  std::string gcode = "; filament_density: 1.24\n; filament_diameter: 1.75\nM83\nG1 X1 E50 ; purge\n";
  for (int k = 1; k <= layers; ++k)
    gcode += fmt::format("; CHANGE_LAYER\nM73 L{}\nG1 X2 E{}\n", k, 100 * (layers + 1 - k));
  return gcode;
}

// Grams of that G-code by the end of layer n (the purge in the first).
double LayeredGrams(int layers, int n) {
  double mm = 50;
  for (int k = 1; k <= n; ++k) mm += 100 * (layers + 1 - k);
  return mm / 10 * 0.024052818754046853 * 1.24;
}

double UsedGramsOf(const JsonObject& job) { return Num(job, "usedGrams").value; }

TEST_F(BambuMonitorTest, AFailedJobIsChargedTheGramsOfTheLayerItReached) {
  sim::SimJob job{"Kutu", "Kutu.gcode", "0", 60, 10};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartGcodeJob(job, LayeredGcode(10), printer, monitor, {},
                                        sim::LoadReport("bambu_p1p_pushall_finish_noams.json")));
  printer->Report(sim::Printing(job, 30));  // layer 3 of 10
  Sync(*printer, *monitor);
  // While printing, the live job's figure is by the layer too.
  EXPECT_NEAR(SummaryOf(*monitor, "usedGrams").AsDouble(), RoundDecimals(LayeredGrams(10, 3), 1), 1e-9);
  printer->Report(sim::Failed(0));
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_error"}; }));
  const Event failed = Events()[0];
  ASSERT_NE(failed.job, nullptr);
  // Not 30 % of the whole (4.9 g): the front-loaded layers took more.
  EXPECT_NEAR(UsedGramsOf(*failed.job), LayeredGrams(10, 3), 0.006);
  EXPECT_EQ(failed.job->at("status"), JsonValue("failed"));
  // Written at the start, with the figures, as it printed and as it failed.
  ASSERT_TRUE(Eventually([&] { return LiveStatuses().size() == 4; }));
  EXPECT_TRUE(Eventually([&] {
    return LiveStatuses() == std::vector<std::string>{"idle", "idle", "printing", "failed"};
  })) << ::testing::PrintToString(LiveStatuses());
  EXPECT_EQ(LiveJobs().back().second, *failed.job);
}

TEST_F(BambuMonitorTest, AFailed3MFJobIsChargedByTheLayerFromItsPlatesGcode) {
  sim::SimJob job{"Xmas Pud", "Xmas Pud.gcode.3mf", "0", 90, 192};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartJobWithFigures(job, printer, monitor));
  printer->Report(sim::Printing(job, 25));  // layer 48
  printer->Report(sim::Failed(0));
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_error"}; }));
  const Event failed = Events()[0];
  ASSERT_NE(failed.job, nullptr);
  // The table of the plate's G-code, scaled to the slice information.
  JobArchive archive;
  archive.bytes = archive_;
  archive.size = archive_.size();
  std::optional<SliceInfo> info = ParseSliceInfo(archive, -1);
  ASSERT_TRUE(info);
  AddPlateLayers(*info, archive, -1, {});
  ASSERT_TRUE(info->layers);
  double want = 0;
  const JsonArray& filaments = failed.job->at("filaments").AsArray();
  ASSERT_EQ(filaments.size(), info->filaments.size());
  for (size_t i = 0; i < filaments.size(); ++i) {
    const double grams = *info->layers->GramsAt(info->filaments[i].index, 48);
    EXPECT_NEAR(filaments[i].AsObject().at("grams").AsDouble(), grams, 1e-9) << i;
    want += grams;
  }
  EXPECT_NEAR(UsedGramsOf(*failed.job), want, 0.006);
  EXPECT_GT(std::abs(want - 58.41 * 0.25), 1.0) << "the layer, not the progress";
  // Written at the start, with the figures, as it printed and as it failed.
  ASSERT_TRUE(Eventually([&] { return LiveStatuses().size() == 4; }));
  EXPECT_TRUE(Eventually([&] {
    return LiveStatuses() == std::vector<std::string>{"idle", "idle", "printing", "failed"};
  })) << ::testing::PrintToString(LiveStatuses());
  EXPECT_EQ(LiveJobs().back().second, *failed.job);
}

TEST_F(BambuMonitorTest, AStatusChangeWhileTheFiguresAreMadeNeverHidesThemFromTheAccount) {
  sim::SimJob job{"Kutu", "Kutu.gcode", "0", 60, 10};
  ASSERT_NO_FATAL_FAILURE(StartFtp());
  ASSERT_TRUE(sim::ServeJobGcode(*ftp_, job, LayeredGcode(10)).ok());
  auto printer = Printer();
  auto monitor = Monitor(kSerial, testing::kBambuAccessCode, ftp_->Port());
  Connect(*printer, *monitor);
  // Both threads of the job files' pool busy: the job's figures wait.
  std::promise<void> busy;
  std::shared_future<void> free = busy.get_future().share();
  for (int thread = 0; thread < 2; ++thread) workers_.Post([free] { free.wait(); });
  printer->Report(sim::Prepare(job));
  const bool taken_up = Eventually([&] { return LiveJobs().size() == 1; });

  // The job starts printing; its live job, made before the figures, is
  // slow to reach the writer while they are made.
  hub_->HoldNextLiveJob();
  printer->Report(sim::Printing(job, 10));
  const bool held = Eventually([&] { return hub_->HoldingLiveJob(); });
  busy.set_value();
  // Where the snapshots reach the writer apart from where they are made,
  // the figures overtake the held one here. Where they are handed over in
  // the order they are made, the figures wait behind it and this wait ends
  // empty.
  if (held) Eventually([&] { return FiguresWritten(1); }, 5s);
  hub_->ReleaseLiveJob();
  ASSERT_TRUE(taken_up);
  ASSERT_TRUE(held);

  // The job's start, the held snapshot and the figures', in the order they
  // reached the writer; progress alone writes nothing more.
  ASSERT_TRUE(Eventually([&] { return LiveJobs().size() == 3; })) << AgentLog();
  Sync(*printer, *monitor);
  ASSERT_EQ(LiveJobs().size(), 3u);
  // The account's document ends with the figures, of the printing job.
  const JsonObject last = LiveJobs().back().second;
  EXPECT_EQ(last.at("status"), JsonValue("printing"));
  EXPECT_GT(Num(last, "totalGrams").value, 0);
}

// The H2C's cancel: "mc_percent" and "layer_num" 0 in the report that ends
// the job, the cause in "fail_reason".
JsonObject CancelledAtZero() {
  return JsonObject{{"gcode_state", "FAILED"}, {"mc_percent", 0},           {"layer_num", 0},
                    {"print_error", 0},        {"fail_reason", "50348044"}, {"stg_cur", 255}};
}

// An agent restarted during a job charges its end from the figures, the
// table and the layer kept with the run: its files are not fetched again,
// and a cancel that says layer 0 is charged the layer the run reached.
TEST_F(BambuMonitorTest, ARestartDuringAJobChargesItsEndFromTheLedgerWithoutFetchingAgain) {
  struct Case {
    const char* name;
    sim::SimJob job;
    int percent;  // reached before the restart
  } cases[] = {
      {"G-code", {"Kutu", "Kutu.gcode", "0", 60, 10}, 30},
      {"3MF", {"Xmas Pud", "Xmas Pud.gcode.3mf", "0", 90, 192}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<sim::SimulatedPrinter> printer;
    std::shared_ptr<BambuMonitor> monitor;
    const bool gcode = std::string_view(c.name) == "G-code";
    if (gcode) {
      ASSERT_NO_FATAL_FAILURE(StartGcodeJob(c.job, LayeredGcode(10), printer, monitor, {},
                                            sim::LoadReport("bambu_p1p_pushall_finish_noams.json")));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartJobWithFigures(c.job, printer, monitor));
    }
    printer->Report(sim::Printing(c.job, c.percent));
    Sync(*printer, *monitor);
    const int layer = c.job.layers * c.percent / 100;
    const JsonValue used_before = SummaryOf(*monitor, "usedGrams");
    const int transfers = Transfers();
    ASSERT_GE(transfers, 1);

    monitor = RestartAgent(monitor);
    printer->Report(CancelledAtZero());  // while the agent is away
    Connect(*printer, *monitor);
    ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_error"}; })) << AgentLog();
    EXPECT_EQ(Transfers(), transfers) << "fetched again";
    const Event cancelled = Events()[0];
    EXPECT_TRUE(cancelled.cancelled);
    ASSERT_NE(cancelled.job, nullptr);

    double want = 0;
    if (gcode) {
      want = LayeredGrams(10, layer);
    } else {
      JobArchive archive;
      archive.bytes = archive_;
      archive.size = archive_.size();
      std::optional<SliceInfo> info = ParseSliceInfo(archive, -1);
      ASSERT_TRUE(info);
      AddPlateLayers(*info, archive, -1, {});
      ASSERT_TRUE(info->layers);
      for (const SliceFilament& f : info->filaments) want += *info->layers->GramsAt(f.index, layer);
    }
    EXPECT_NEAR(UsedGramsOf(*cancelled.job), want, 0.006);
    EXPECT_GT(want, 1.0);
    EXPECT_NEAR(UsedGramsOf(*cancelled.job), used_before.AsDouble(), 0.06) << "what the panel showed before";
    // The history row of the run has them too, per filament.
    Result<HistoryPage> history = hub_->Hub().History().Runs({}, 0, 10);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->runs.size(), 1u);
    EXPECT_EQ(history->runs[0].outcome, "cancelled");
    EXPECT_NEAR(history->runs[0].total_grams, want, 0.006);
    double sum = 0;
    for (const RunFilament& f : history->runs[0].filaments) sum += f.grams;
    EXPECT_NEAR(sum, want, 0.006);
    EXPECT_EQ(history->runs[0].filaments.size(), cancelled.job->at("filaments").AsArray().size());

    // Each case on its own data folder and printers.
    monitor->Stop();
    printer->Stop();
    TearDown();
    monitors_.clear();
    printers_.clear();
    hub_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_.File("vigla.db") + suffix);
    hub_ = std::make_unique<RecordingHub>(dir_.File("vigla.db"), clock_);
  }
}

TEST_F(BambuMonitorTest, AnAmsRefillSplitsTheGramsBetweenTheTwoSlots) {
  sim::SimJob job{"Kutu", "Kutu.gcode", "0", 60, 10};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartRefilledJob(job, LayeredGcode(10), printer, monitor));
  printer->Report(sim::Printing(job, 90));
  printer->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_finished"}; }));
  const Event finished = Events()[0];
  ASSERT_NE(finished.job, nullptr);
  const JsonArray& filaments = finished.job->at("filaments").AsArray();
  ASSERT_EQ(filaments.size(), 2u);
  const JsonObject& first = filaments[0].AsObject();
  const JsonObject& second = filaments[1].AsObject();
  EXPECT_EQ(first.at("index"), JsonValue(int64_t{1}));
  EXPECT_EQ(second.at("index"), JsonValue(int64_t{1}));
  EXPECT_EQ(first.at("slot"), JsonValue("0"));
  EXPECT_EQ(second.at("slot"), JsonValue("1"));
  // Layers 1 to 3 from tray 0; layer 4 on from tray 1.
  const double total = UsedGramsOf(*finished.job);
  EXPECT_NEAR(first.at("grams").AsDouble(), LayeredGrams(10, 3), 1e-4);
  EXPECT_NEAR(second.at("grams").AsDouble(), total - LayeredGrams(10, 3), 1e-4);
  // The history keeps the run as two rows of the filament, one per slot.
  Result<HistoryPage> history = hub_->Hub().History().Runs({}, 0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(history->runs[0].outcome, "finished");
  ASSERT_EQ(history->runs[0].filaments.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const RunFilament& row = history->runs[0].filaments[i];
    const JsonObject& entry = filaments[i].AsObject();
    EXPECT_EQ(row.slot, entry.at("slot").AsText());
    EXPECT_EQ(row.material, entry.at("material").AsText());
    EXPECT_EQ(row.color, entry.at("colorHex").AsText());
    EXPECT_DOUBLE_EQ(row.grams, entry.at("grams").AsDouble());
  }
}

// The refill is kept with the run too: after a restart the finish still
// splits the filament between the spool that ran out and the one that took
// over, and the job's file is not fetched again.
TEST_F(BambuMonitorTest, ARefillBeforeARestartStillSplitsTheGramsAtTheFinish) {
  sim::SimJob job{"Kutu", "Kutu.gcode", "0", 60, 10};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartRefilledJob(job, LayeredGcode(10), printer, monitor));
  Sync(*printer, *monitor);
  const int transfers = Transfers();

  monitor = RestartAgent(monitor);
  Connect(*printer, *monitor);
  printer->Report(sim::Printing(job, 90));
  printer->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_finished"}; }));
  EXPECT_EQ(Transfers(), transfers) << "fetched again";
  const JsonArray& filaments = Events()[0].job->at("filaments").AsArray();
  ASSERT_EQ(filaments.size(), 2u);
  EXPECT_EQ(filaments[0].AsObject().at("slot"), JsonValue("0"));
  EXPECT_EQ(filaments[1].AsObject().at("slot"), JsonValue("1"));
  EXPECT_NEAR(filaments[0].AsObject().at("grams").AsDouble(), LayeredGrams(10, 3), 1e-4);
  EXPECT_NEAR(filaments[1].AsObject().at("grams").AsDouble(), UsedGramsOf(*Events()[0].job) - LayeredGrams(10, 3),
              1e-4);
}

TEST_F(BambuMonitorTest, AnH2DJobFromTheRightExternalHolderChargesIt) {
  ASSERT_NO_FATAL_FAILURE(StartFtp());
  JsonObject h2d = sim::LoadReport("bambu_h2d_pushall_running_extspool255_4ams_2amsht.json");
  sim::SimJob job{TextMember(h2d, "subtask_name"), TextMember(h2d, "gcode_file"), TextMember(h2d, "task_id"), 90};
  ASSERT_TRUE(sim::ServeJobArchive(*ftp_, job, archive_).ok());
  auto printer = Printer(kSerial, h2d);
  auto monitor = Monitor(kSerial, testing::kBambuAccessCode, ftp_->Port());
  Connect(*printer, *monitor);
  // Its first report runs the job: the figures come without an event.
  ASSERT_TRUE(Eventually([&] { return FiguresWritten(); }, 60s)) << AgentLog();
  EXPECT_TRUE(Types().empty());
  printer->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_finished"}; }));
  const JsonArray& filaments = Events()[0].job->at("filaments").AsArray();
  ASSERT_FALSE(filaments.empty());
  EXPECT_EQ(filaments[0].AsObject().at("slot"), JsonValue("ext255"));
  EXPECT_EQ(filaments[0].AsObject().at("grams"), JsonValue(20.64));
}

TEST_F(BambuMonitorTest, AFinishedJobCarriesTheGramsOfItsArchive) {
  // Sent from the slicer over the LAN: kept in "/" under its uploaded name.
  sim::SimJob job{"Xmas Pud", "Xmas Pud.gcode.3mf", "0", 90};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartJobWithFigures(job, printer, monitor));
  EXPECT_EQ(LiveJobs().back().first, "doc-" + std::string(kSerial));
  EXPECT_EQ(LiveJobs().back().second.at("totalGrams"), JsonValue(58.41));
  EXPECT_EQ(SummaryOf(*monitor, "grams"), JsonValue(58.4));
  EXPECT_EQ(testing::Occurrences(AgentLog(), "İş (Atölye 789, Xmas Pud.gcode.3mf): 58.4 g — "), 1) << AgentLog();

  printer->Report(sim::Printing(job, 50));
  printer->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_finished"}; }));
  const Event finished = Events()[0];
  EXPECT_EQ(finished.body, "Xmas Pud · 58 g");
  ASSERT_NE(finished.job, nullptr);
  EXPECT_EQ(finished.job->at("usedGrams"), JsonValue(58.41));
  EXPECT_EQ(finished.job->at("filaments").AsArray().size(), 4u);
  EXPECT_TRUE(Eventually([&] {
    return LiveStatuses() == std::vector<std::string>{"idle", "idle", "printing", "finished"};
  })) << ::testing::PrintToString(LiveStatuses());
  EXPECT_EQ(LiveJobs().back().second, *finished.job);

  // Started from the cloud: the archive waits in "/cache", plate 1 of it.
  sim::SimJob cloud{"Xmas Pud", "/data/Metadata/plate_1.gcode", "702383065", 90};
  ASSERT_TRUE(sim::ServeJobArchive(*ftp_, cloud, archive_).ok());
  const size_t written = LiveJobs().size();
  printer->Report(sim::Prepare(cloud));
  ASSERT_TRUE(Eventually([&] { return FiguresWritten(written); }, 60s)) << AgentLog();
  printer->Report(sim::Printing(cloud, 10));
  printer->Report(sim::Finished());
  ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
  EXPECT_EQ(Events()[1].body, "Xmas Pud · 58 g");
  EXPECT_EQ(Events()[1].dedup_key, "bambu:01S00C123456789|finish|702383065");
}

TEST_F(BambuMonitorTest, AP1FinishThatBlanksTheFileKeepsTheGramsOfTheJob) {
  sim::SimJob job{"Xmas Pud", "Xmas Pud.gcode.3mf", "0", 90};
  std::shared_ptr<sim::SimulatedPrinter> printer;
  std::shared_ptr<BambuMonitor> monitor;
  ASSERT_NO_FATAL_FAILURE(StartJobWithFigures(job, printer, monitor));
  printer->Report(sim::Printing(job, 50));
  // As P1 printers end a job: the file name is gone in the same report.
  JsonObject finish = sim::Finished();
  finish.insert_or_assign("gcode_file", "");
  printer->Report(finish);
  ASSERT_TRUE(Eventually([&] { return Types() == std::vector<std::string>{"print_finished"}; }));
  const Event finished = Events()[0];
  EXPECT_EQ(finished.body, "Xmas Pud · 58 g");
  ASSERT_NE(finished.job, nullptr);
  EXPECT_EQ(finished.job->at("usedGrams"), JsonValue(58.41));
  EXPECT_TRUE(Eventually([&] {
    return LiveStatuses() == std::vector<std::string>{"idle", "idle", "printing", "finished"};
  })) << ::testing::PrintToString(LiveStatuses());
  EXPECT_EQ(LiveJobs().back().second, *finished.job);
  // Later reports of the finished job keep its figures.
  Sync(*printer, *monitor);
  EXPECT_EQ(SummaryOf(*monitor, "grams"), JsonValue(58.4));
  EXPECT_EQ(testing::Occurrences(AgentLog(), "İş (Atölye 789, "), 1) << AgentLog();
}

TEST_F(BambuMonitorTest, AScriptedJobWithTroubleTellsEachThingOnce) {
  JsonObject start = sim::LoadReport("bambu_p1p_pushall_failed_1ams.json");  // one AMS, four untagged spools
  JsonObject ams = *ObjectMember(start, "ams");
  ams.insert_or_assign("tray_exist_bits", "b");  // tray 2 empty
  start.insert_or_assign("ams", ams);
  start.insert_or_assign("hms", JsonArray{JsonObject{{"attr", 0x0C000300}, {"code", 0x00020001}}});
  auto printer = Printer(kSerial, start);
  auto monitor = Monitor();
  Connect(*printer, *monitor);

  sim::SimJob job{"Dişli", "Dişli.gcode.3mf", "0", 20};
  const std::string started = UnixSeconds();
  printer->Report(sim::Prepare(job));
  printer->Report(sim::Printing(job, 10));
  printer->Report(sim::PausedByUser());
  printer->Report(sim::Printing(job, 20));
  printer->Report(sim::PausedByUser());  // the same five minutes: not told again
  printer->Report(sim::Printing(job, 30));
  printer->Report(sim::RanOut());
  printer->Report(sim::SpoolInserted(ams, 0, 2, "00000000000000000000000000000000"));
  printer->Report(sim::Warnings({{0x0C000300, 0x00020001},     // known from the first report
                                 {0x07000200, 0x00020004},     // new and serious
                                 {0x07000200, 0x00030005}}));  // only common
  printer->Report(sim::Printing(job, 31));
  printer->Report(sim::Failed(50348044));
  printer->Report(sim::Failed(50348044));
  Sync(*printer, *monitor);
  // The run-out pauses the print within the same five minutes as the first
  // pause: one pause, one run-out.
  ASSERT_EQ(Types(), (std::vector<std::string>{"print_paused", "filament_out", "spool_changed", "hms", "print_error"}))
      << AgentLog();
  std::vector<Event> events = Events();
  EXPECT_EQ(events[1].body, "Dişli");
  EXPECT_EQ(events[2].body, "Atölye 789 · A3: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(events[2].slot, "2");
  EXPECT_EQ(events[3].body, "HMS 0700_0200_0002_0004");
  EXPECT_EQ(events[4].dedup_key, "bambu:01S00C123456789|failed|Dişli|" + started);
}

TEST_F(BambuMonitorTest, AWarningIsToldOncePerRunThroughRestartsAndAgainInTheNextRun) {
  const std::pair<uint32_t, uint32_t> door{0x0C000300, 0x00020001};
  const std::pair<uint32_t, uint32_t> nozzle{0x07000200, 0x00020004};
  const std::pair<uint32_t, uint32_t> heater{0x03000100, 0x00010001};
  JsonObject start = sim::LoadReport("bambu_p1p_pushall_finish_noams.json");
  start.insert_or_assign("hms", sim::Warnings({door}).at("hms"));
  auto printer = Printer(kSerial, start);
  const std::string database = dir_.File("agent.db");
  sim::SimJob job{"Dişli", "Dişli.gcode.3mf", "0", 20};

  // The first start: the door warning that already shows is the baseline.
  std::vector<std::string> told = WarningsAfterAnAgentRun(*printer, database, [&](BambuMonitor& monitor) {
    printer->Report(sim::Prepare(job));
    printer->Report(sim::Printing(job, 10));
    printer->Report(sim::Warnings({door, nozzle}));
    Sync(*printer, monitor);
  });
  EXPECT_EQ(told, std::vector<std::string>{"HMS 0700_0200_0002_0004"});

  // While the agent is stopped the door closes and the heater warns: after
  // the start the heater is told, the nozzle, told for this run, is not.
  clock_.Advance(5min);
  printer->Report(sim::Warnings({nozzle, heater}));
  told = WarningsAfterAnAgentRun(*printer, database, [&](BambuMonitor& monitor) {
    // The job ends and the same file is printed again: a new run, in which
    // the nozzle warning that clears and comes back is told again.
    printer->Report(sim::Finished());
    Sync(*printer, monitor);
    clock_.Advance(10min);
    printer->Report(sim::Prepare(job));
    printer->Report(sim::Printing(job, 5));
    printer->Report(sim::Warnings({heater}));
    printer->Report(sim::Warnings({nozzle, heater}));
    Sync(*printer, monitor);
  });
  EXPECT_EQ(told, (std::vector<std::string>{"HMS 0700_0200_0002_0004", "HMS 0300_0100_0001_0001",
                                            "HMS 0700_0200_0002_0004"}));

  // Another restart tells nothing new.
  clock_.Advance(5min);
  told = WarningsAfterAnAgentRun(*printer, database, [&](BambuMonitor&) {});
  EXPECT_EQ(told.size(), 3u) << AgentLog();
}

TEST_F(BambuMonitorTest, APlayedJobScriptRunsOnTheClock) {
  auto printer = Printer();
  auto monitor = Monitor();
  Connect(*printer, *monitor);
  sim::SimJob job{"Vazo", "Vazo.gcode.3mf", "0", 100};
  printer->Play(sim::WholeJob(job, 60s));
  ASSERT_TRUE(Eventually([&] { return SummaryOf(*monitor, "status") == JsonValue("preparing"); }));
  ASSERT_TRUE(AdvanceUntil([&] { return SummaryOf(*monitor, "progress") == JsonValue(50.0); }, 600s, 60s));
  EXPECT_EQ(SummaryOf(*monitor, "status"), JsonValue("printing"));
  EXPECT_EQ(SummaryOf(*monitor, "remainingMinutes"), JsonValue(int64_t{50}));
  EXPECT_TRUE(Types().empty());
  ASSERT_TRUE(AdvanceUntil([&] { return !Types().empty(); }, 600s, 60s));
  EXPECT_EQ(Types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(Events()[0].body, "Vazo");
}

TEST_F(BambuMonitorTest, StopSaysGoodbyeAtOnce) {
  auto monitor = Monitor("ABC");
  monitor->Stop();  // never started: nothing to do
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return Online(*monitor); }));
  // A serial of six characters or fewer is used whole.
  EXPECT_EQ(testing::Occurrences(broker_->Log(), " as vigla-ABC-"), 1) << broker_->Log();
  monitor->Stop();
  EXPECT_TRUE(Eventually([&] { return testing::Occurrences(broker_->Log(), " disconnected.") == 1; }))
      << broker_->Log();
  EXPECT_EQ(testing::Occurrences(broker_->Log(), "closed its connection"), 0);
}

// However many printers, the same threads: the event loop carries every
// connection and the worker pool every job file.
TEST_F(BambuMonitorTest, TwoHundredPrintersRunOnTheThreadsOfTwo) {
  auto serial = [](int i) { return fmt::format("01S00C{:09d}", i); };
  auto all = [&](auto pred) {
    for (auto& p : printers_) {
      if (!pred(p.get())) return false;
    }
    return true;
  };
  auto start = [&](int from, int to) {
    for (int i = from; i < to; ++i) Printer(serial(i));
    // The printers answer full-report requests once they hear them.
    if (!Eventually([&] { return all([](sim::SimulatedPrinter* p) { return p->Ready(); }); }, 120s)) return false;
    for (int i = from; i < to; ++i) Monitor(serial(i))->Start();
    return Eventually(
        [&] {
          for (auto& m : monitors_) {
            if (SummaryOf(*m, "status") != JsonValue("finished")) return false;
          }
          return true;
        },
        120s);
  };
  ASSERT_TRUE(start(0, 2));
  const int with_two = ThreadCount();
  ASSERT_TRUE(start(2, 200)) << broker_->Log().substr(0, 3000);
  const int with_two_hundred = ThreadCount();
  std::printf("threads: %d with 2 printers, %d with 200 printers\n", with_two, with_two_hundred);
  EXPECT_EQ(with_two_hundred, with_two);
}

}  // namespace
}  // namespace vigla
