// The road of one event through the whole agent: a printer of the simulated
// farm finishes a job, the real executable (signed in through its panel,
// printers listed from the account) writes one event document and the
// finished live job to the account, its panel shows them, and a restart
// does not send the event again. Account services are the Firebase Auth
// emulator and the local Firestore emulator.

#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/firestore_value.h"
#include "account/http_client.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "creality_sim/job_script.h"
#include "panel/request_marker.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/farm/farm.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "farm password 1";
constexpr char kBambuId[] = "farm-bambu-01";
constexpr char kCrealityId[] = "farm-creality-01";
constexpr char kCrealityPath[] = "/usr/data/printer_data/gcodes/road_test.gcode";
// Generous: the agent may run under AddressSanitizer on a busy machine.
constexpr auto kPatience = 120s;

JsonObject Decoded(const JsonObject& fields) {
  JsonValue value = decodeValue(JsonObject{{"mapValue", JsonObject{{"fields", fields}}}});
  return value.is_object() ? value.as_object() : JsonObject{};
}

class RoadOfOneEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<EmulatedAccount> account = EmulatedAccount::Start(kPassword);
    ASSERT_TRUE(account) << account.error().message();
    account_ = std::move(*account);

    farm::FarmOptions options;
    options.bambu = 1;
    options.creality = 1;
    options.first_bambu_address = "127.91.0.1";
    options.first_creality_address = "127.92.0.1";
    options.play = false;
    Result<std::unique_ptr<farm::Farm>> farm = farm::Farm::Start(options);
    ASSERT_TRUE(farm) << farm.error().message();
    farm_ = std::move(*farm);
    SeedAccount();

    panel_port_ = FreeLoopbackPort();
    ASSERT_TRUE(WriteFileAtomic(data_.File("settings.json"),
                                fmt::format(R"({{"panelHost":"127.0.0.1","panelPort":{}}})", panel_port_))
                    .ok());
  }

  void TearDown() override { StopAgent(); }

  // The farm's printers as the account's documents; the Creality printer is
  // loaded with an ABS spool, whose density weighs its filament.
  void SeedAccount() {
    JsonArray documents;
    for (const JsonValue& printer : farm_->PrinterDocuments()) {
      JsonObject fields = printer.as_object();
      const std::string id = TextMember(fields, "id");
      if (id == kCrealityId) fields.insert_or_assign("loadedSpoolId", "spool-abs");
      documents.push_back(Seeded({"users", account_.uid, "printers", id}, fields));
    }
    documents.push_back(Seeded({"users", account_.uid, "spools", "spool-abs"},
                               {{"id", "spool-abs"}, {"filamentTypeId", "type-abs"}}));
    documents.push_back(Seeded({"users", account_.uid, "filamentTypes", "type-abs"},
                               {{"id", "type-abs"}, {"density", 1.04}, {"diameter", 1.75}}));
    ASSERT_TRUE(account_.store->Seed(documents).ok());
  }

  static JsonValue Seeded(JsonArray path, const JsonObject& data) {
    return JsonObject{{"path", std::move(path)}, {"fields", EncodeFields(data).at("fields")}};
  }

  void StartAgent() {
    ChildProcess::Options options;
    options.output_file = data_.File("stderr");
    options.extra_env = {"VIGLA_DATA_DIR=" + data_.path(),
                         "FIREBASE_AUTH_EMULATOR_HOST=" + account_.auth->host(),
                         "FIRESTORE_EMULATOR_HOST=" + account_.store->host(),
                         "VIGLA_FIREBASE_API_KEY=emulator-test-key",
                         "VIGLA_FIREBASE_PROJECT_ID=" + account_.auth->project_id()};
    Result<std::unique_ptr<ChildProcess>> agent = ChildProcess::Start({VIGLA_EXECUTABLE}, options);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(WaitForLoopbackPort(panel_port_, kPatience)) << Log();
  }

  // Ends the agent as the service manager does, and waits for its orderly end.
  void StopAgent() {
    if (!agent_) return;
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_TRUE(Eventually([&] { return !agent_->Running(); }, kPatience)) << Log();
    agent_.reset();
  }

  Result<HttpReply> Panel(const std::string& method, const std::string& route, const JsonObject* body = nullptr) {
    HttpRequest request{method, fmt::format("http://127.0.0.1:{}{}", panel_port_, route), {}, std::nullopt};
    if (body != nullptr) {
      request.body = ToJson(JsonValue(*body)).value_or("{}");
      request.headers = {"Content-Type: application/json",
                         std::string(kRequestMarkerHeader) + ": " + kRequestMarkerValue};
    }
    return http_.Send(request);
  }

  JsonObject Status() {
    Result<HttpReply> reply = Panel("GET", "/api/status");
    if (!reply || reply->status != 200) return {};
    Result<JsonValue> status = ParseJson(reply->body);
    return status && status->is_object() ? status->as_object() : JsonObject{};
  }

  // The panel's entry for a printer by name; empty while it is not listed.
  JsonObject PrinterStatus(const std::string& name) {
    const JsonObject status = Status();
    if (const JsonArray* printers = ArrayMember(status, "printers")) {
      for (const JsonValue& p : *printers) {
        if (p.is_object() && TextMember(p.as_object(), "name") == name) return p.as_object();
      }
    }
    return {};
  }

  // Whether the panel shows both farm printers in this state.
  bool BothPrintersAre(const std::string& state) {
    return TextMember(PrinterStatus("X1C 01"), "status") == state &&
           TextMember(PrinterStatus("K1C 01"), "status") == state;
  }

  std::vector<std::string> PanelEventTitles(std::string_view type) {
    std::vector<std::string> titles;
    const JsonObject status = Status();
    if (const JsonArray* events = ArrayMember(status, "events")) {
      for (const JsonValue& e : *events) {
        if (TextMember(e.as_object(), "type") == type) titles.push_back(TextMember(e.as_object(), "title"));
      }
    }
    return titles;
  }

  // The stored documents of one of the user's collections, decoded, with
  // their ids as "_id".
  std::vector<JsonObject> Collection(const std::string& name) {
    std::vector<JsonObject> out;
    Result<JsonArray> documents = account_.store->Documents();
    if (!documents) return out;
    for (const JsonValue& d : *documents) {
      const JsonArray* path = ArrayMember(d.as_object(), "path");
      if (path == nullptr || path->size() != 4 || (*path)[1] != JsonValue(account_.uid) || (*path)[2] != JsonValue(name)) {
        continue;
      }
      const JsonObject* fields = ObjectMember(d.as_object(), "fields");
      JsonObject document = fields != nullptr ? Decoded(*fields) : JsonObject{};
      document.insert_or_assign("_id", (*path)[3]);
      out.push_back(std::move(document));
    }
    return out;
  }

  std::vector<JsonObject> FinishedEvents(const std::string& printer_id) {
    std::vector<JsonObject> out;
    for (JsonObject& event : Collection("events")) {
      if (TextMember(event, "type") == "print_finished" && TextMember(event, "printerId") == printer_id) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }

  JsonObject LiveJob(const std::string& printer_id) {
    for (JsonObject& job : Collection("liveJobs")) {
      if (TextMember(job, "_id") == printer_id) return job;
    }
    return {};
  }

  std::string Log() { return ReadFile(data_.File("vigla.log")).value_or("(no log)"); }

  // A finish event document as the account keeps it.
  void ExpectFinishedEvent(const JsonObject& event, const std::string& printer_name, const std::string& body,
                           WallTime not_before) {
    EXPECT_EQ(TextMember(event, "title"), "Baskı bitti — " + printer_name);
    EXPECT_EQ(TextMember(event, "body"), body);
    EXPECT_EQ(TextMember(event, "printerName"), printer_name);
    EXPECT_EQ(TextMember(event, "originDeviceId"), device_id_);
    Result<JsonTime> created = ParseRfc3339(TextMember(event, "createdAt"));
    ASSERT_TRUE(created) << TextMember(event, "createdAt");
    EXPECT_GE(*created, std::chrono::floor<std::chrono::seconds>(not_before));
    EXPECT_LE(*created, RealClock().WallNow());
    const JsonObject* job = ObjectMember(event, "job");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(TextMember(*job, "status"), "finished");
    EXPECT_EQ(Member(*job, "progress")->as_double(), 100);
  }

  TempDir data_;
  EmulatedAccount account_;
  std::unique_ptr<farm::Farm> farm_;
  int panel_port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
  std::string device_id_;
  HttpClient http_{std::chrono::seconds(30)};
};

TEST_F(RoadOfOneEventTest, AFinishedJobBecomesOneEventInTheAccountAndStaysOneAfterARestart) {
  StartAgent();
  const JsonObject login{{"email", account_.email}, {"password", kPassword}};
  Result<HttpReply> signed_in = Panel("POST", "/api/login", &login);
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  ASSERT_EQ(signed_in->status, 200) << signed_in->body << Log();
  Result<std::string> settings = ReadFile(data_.File("settings.json"));
  ASSERT_TRUE(settings);
  device_id_ = TextMember(ParseJson(*settings).value_or(JsonObject{}).as_object(), "deviceId");
  ASSERT_FALSE(device_id_.empty()) << *settings;

  // The account's printers are watched and reached.
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience))
      << ToJson(Status()).value_or("") << Log();
  const WallTime before = RealClock().WallNow();

  // A Bambu cloud print of a real 3MF. Its filament figures come from the
  // archive, fetched over FTPS as the job starts: the first live job
  // snapshot carries them.
  sim::SimJob job = farm_->bambu_jobs().at(0);
  ASSERT_EQ(job.subtask_name, "Xmas Pud");
  job.task_id = "702383065";
  const auto& x1c = farm_->bambu(0);
  x1c->Report(sim::Prepare(job));
  x1c->Report(sim::Printing(job, 40));
  ASSERT_TRUE(Eventually([&] { return Member(LiveJob(kBambuId), "totalGrams") != nullptr; }, kPatience)) << Log();
  // Slice information of the archive: 58.41 g over four filaments.
  EXPECT_EQ(*Member(LiveJob(kBambuId), "totalGrams"), JsonValue(58.41));
  x1c->Report(sim::Printing(job, 90));
  x1c->Report(sim::Finished());

  // A Creality job: 10 m of ABS (1.04 g/cm³, from the account's spool and
  // filament type) weigh 25 g.
  const auto& k1c = farm_->creality(0);
  k1c->Push(sim::JobStarted(kCrealityPath, 600));
  k1c->Push(sim::JobProgress(50, 300, 300, 5000));
  k1c->AddHistoryEntry(sim::HistoryEntry(kCrealityPath, 10000, 600));
  k1c->Push(sim::JobFinished(600, 10000));

  ASSERT_TRUE(Eventually([&] { return FinishedEvents(kBambuId).size() == 1 && FinishedEvents(kCrealityId).size() == 1; },
                         kPatience))
      << Log();
  ExpectFinishedEvent(FinishedEvents(kBambuId)[0], "X1C 01", "Xmas Pud · 58 g", before);
  ExpectFinishedEvent(FinishedEvents(kCrealityId)[0], "K1C 01", "road_test.gcode · 25 g", before);
  const JsonObject bambu_event = FinishedEvents(kBambuId)[0];
  const JsonObject* bambu_job = ObjectMember(bambu_event, "job");
  ASSERT_NE(bambu_job, nullptr);
  EXPECT_EQ(TextMember(*bambu_job, "name"), "Xmas Pud");
  EXPECT_EQ(*Member(*bambu_job, "usedGrams"), JsonValue(58.41));
  ASSERT_TRUE(Eventually([&] {
    return TextMember(LiveJob(kBambuId), "status") == "finished" &&
           TextMember(LiveJob(kCrealityId), "status") == "finished";
  }, kPatience)) << Log();
  EXPECT_EQ(TextMember(LiveJob(kCrealityId), "name"), "road_test.gcode");
  EXPECT_EQ(TextMember(LiveJob(kBambuId), "source"), device_id_);

  // The panel shows both printers finished and both events.
  EXPECT_EQ(TextMember(PrinterStatus("X1C 01"), "status"), "finished");
  EXPECT_EQ(TextMember(PrinterStatus("K1C 01"), "status"), "finished");
  std::vector<std::string> titles = PanelEventTitles("print_finished");
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Baskı bitti — K1C 01", "Baskı bitti — X1C 01"}));
  // Nothing is left to send.
  ASSERT_TRUE(Eventually([&] { return ReadFile(data_.File("pending_events.json")).value_or("") == "[]"; },
                         kPatience));

  // A restart: the session comes back from the vault, the printers from
  // the account. Both printers report the same finish again (a reconnection
  // can replay it); the agent knows it and sends nothing.
  StopAgent();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("finished"); }, kPatience))
      << Log();
  x1c->Report(sim::Printing(job, 99));
  k1c->Push(JsonObject{{"state", 1}, {"deviceState", 1}, {"printProgress", 99}});
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("printing"); }, kPatience))
      << Log();
  x1c->Report(sim::Finished());
  k1c->Push(sim::JobFinished(600, 10000));
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("finished"); }, kPatience))
      << Log();
  // An accepted event would be in the panel's list at once.
  EXPECT_TRUE(PanelEventTitles("print_finished").empty()) << ToJson(Status()).value_or("");
  EXPECT_EQ(FinishedEvents(kBambuId).size(), 1u);
  EXPECT_EQ(FinishedEvents(kCrealityId).size(), 1u);
  EXPECT_EQ(ReadFile(data_.File("pending_events.json")).value_or(""), "[]");
}

}  // namespace
}  // namespace vigla
