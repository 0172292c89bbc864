// The whole agent, as a user runs it, against the simulated printer farm
// and the account emulators: the account holds the farm's printers, and the
// real executable runs over a data folder of the test's own.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>

#include "account/firestore_value.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "creality_sim/job_script.h"
#include "net/http_client.h"
#include "net/panel_url.h"
#include "panel/request_marker.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/farm/farm.h"

namespace vigla {

constexpr char kPassword[] = "farm password 1";
constexpr char kBambuId[] = "farm-bambu-01";
constexpr char kCrealityId[] = "farm-creality-01";
// Generous: the agent may run under AddressSanitizer on a busy machine.
constexpr std::chrono::seconds kPatience{120};

inline JsonObject Decoded(const JsonObject& fields) {
  JsonValue value = DecodeValue(JsonObject{{"mapValue", JsonObject{{"fields", fields}}}});
  return value.IsObject() ? value.AsObject() : JsonObject{};
}

class AgentWithFarmTest : public ::testing::Test {
 protected:
  // The farm of each test: one printer of each kind, driven by the test.
  virtual farm::FarmOptions FarmSetup() const {
    farm::FarmOptions options;
    options.bambu = 1;
    options.creality = 1;
    options.first_bambu_address = "127.91.0.1";
    options.first_creality_address = "127.92.0.1";
    options.play = false;
    return options;
  }

  void SetUp() override {
    Result<EmulatedAccount> account = EmulatedAccount::Start(kPassword);
    ASSERT_TRUE(account) << account.error().message();
    account_ = std::move(*account);

    Result<std::unique_ptr<farm::Farm>> farm = farm::Farm::Start(FarmSetup());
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
      JsonObject fields = printer.AsObject();
      const std::string id = TextMember(fields, "id");
      if (id == kCrealityId) fields.insert_or_assign("loadedSpoolId", "spool-abs");
      documents.push_back(Seeded({"users", account_.uid, "printers", id}, fields));
    }
    documents.push_back(
        Seeded({"users", account_.uid, "spools", "spool-abs"}, {{"id", "spool-abs"}, {"filamentTypeId", "type-abs"}}));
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
    options.extra_env = {"VIGLA_DATA_DIR=" + data_.Path(), "FIREBASE_AUTH_EMULATOR_HOST=" + account_.auth->Host(),
                         "FIRESTORE_EMULATOR_HOST=" + account_.store->Host(),
                         "VIGLA_FIREBASE_API_KEY=emulator-test-key",
                         "VIGLA_FIREBASE_PROJECT_ID=" + account_.auth->ProjectId()};
    Result<std::unique_ptr<ChildProcess>> agent = ChildProcess::Start({VIGLA_EXECUTABLE}, options);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(WaitForLoopbackPort(panel_port_, kPatience)) << Log();
  }

  // Ends the agent as the service manager does, and waits for its orderly end.
  void StopAgent() {
    if (!agent_) return;
    ::kill(agent_->Pid(), SIGTERM);
    EXPECT_TRUE(Eventually([&] { return !agent_->Running(); }, kPatience)) << Log();
    agent_.reset();
  }

  // Signs in to the account through the panel, as the user does.
  void SignIn() {
    const JsonObject login{{"email", account_.email}, {"password", kPassword}};
    Result<HttpReply> signed_in = Panel("POST", "/api/login", &login);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    ASSERT_EQ(signed_in->status, 200) << signed_in->body << Log();
  }

  Result<HttpReply> Panel(const std::string& method, const std::string& route, const JsonObject* body = nullptr) {
    HttpRequest request{method, PanelUrl("127.0.0.1", panel_port_, route), {}, std::nullopt};
    if (body != nullptr) {
      request.body = ToJson(JsonValue(*body)).value_or("{}");
      request.headers = {"Content-Type: application/json",
                         std::string(kRequestMarkerHeader) + ": " + kRequestMarkerValue};
    }
    return http_.Send(request);
  }

  JsonObject PanelStatus() {
    Result<HttpReply> reply = Panel("GET", "/api/status");
    if (!reply || reply->status != 200) return {};
    Result<JsonValue> status = ParseJson(reply->body);
    return status && status->IsObject() ? status->AsObject() : JsonObject{};
  }

  // The panel's entry for a printer by name; empty while it is not listed.
  JsonObject PrinterStatus(const std::string& name) {
    const JsonObject status = PanelStatus();
    if (const JsonArray* printers = ArrayMember(status, "printers")) {
      for (const JsonValue& p : *printers) {
        if (p.IsObject() && TextMember(p.AsObject(), "name") == name) return p.AsObject();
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
    const JsonObject status = PanelStatus();
    if (const JsonArray* events = ArrayMember(status, "events")) {
      for (const JsonValue& e : *events) {
        if (TextMember(e.AsObject(), "type") == type) titles.push_back(TextMember(e.AsObject(), "title"));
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
      const JsonArray* path = ArrayMember(d.AsObject(), "path");
      if (path == nullptr || path->size() != 4 || (*path)[1] != JsonValue(account_.uid) ||
          (*path)[2] != JsonValue(name)) {
        continue;
      }
      const JsonObject* fields = ObjectMember(d.AsObject(), "fields");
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
    EXPECT_EQ(Member(*job, "progress")->AsDouble(), 100);
  }

  TempDir data_;
  EmulatedAccount account_;
  std::unique_ptr<farm::Farm> farm_;
  int panel_port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
  std::string device_id_;
  HttpClient http_{std::chrono::seconds(30)};
};

}  // namespace vigla
