#include "core/supervisor.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "account/firebase.h"
#include "account/firestore_value.h"
#include "account/session_restorer.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "events/event_hub.h"
#include "monitors/testing/recording_monitor.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

// The status object that Status writes, read back.
JsonObject StatusOf(Supervisor& supervisor) {
  Result<std::string> text = supervisor.StatusJson();
  EXPECT_TRUE(text) << text.error().message();
  Result<JsonValue> parsed = ParseJson(text.value_or(""));
  return parsed && parsed->IsObject() ? parsed->AsObject() : JsonObject{};
}

JsonObject PrinterDoc(const std::string& id, const std::string& name, const std::string& serial, const std::string& ip,
                      const std::string& code = "12345678") {
  return JsonObject{{"id", JsonValue(id)},
                    {"customName", JsonValue(name)},
                    {"isInFarm", JsonValue(true)},
                    {"isMonitored", JsonValue(true)},
                    {"networkType", JsonValue("Bambu Lab (MQTT)")},
                    {"serialNumber", JsonValue(serial)},
                    {"ipAddress", JsonValue(ip)},
                    {"accessCode", JsonValue(code)}};
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupLog(data_.File("vigla.log"));
    settings_.Update([](SettingsValues& v) { CompleteSettings(v); });
  }

  // What a run before this start left: signed in with one printer, then
  // stopped; the settings lost the user, as an older file would have.
  void SignInAndStop() {
    StartAccount();
    SeedPrinters({PrinterDoc("p1", "Birinci", "S1", "10.0.0.1")});
    ASSERT_TRUE(NewSupervisor().SignIn(account_.email, "password1").ok());
    supervisor_.reset();
    {
      MutexLock lock(created_mu_);
      created_.clear();
    }
    settings_.Update([](SettingsValues& v) { v.uid.clear(); });
  }

  // The account emulators, for the tests that sign in.
  void StartAccount() {
    Result<EmulatedAccount> account = EmulatedAccount::Start("password1");
    ASSERT_TRUE(account) << account.error().message();
    account_ = std::move(*account);
    config_ = EmulatorConfig(*account_.auth, account_.store.get());
  }

  Supervisor& NewSupervisor() {
    fb_ = std::make_unique<Firebase>(config_, vault_, clock_);
    supervisor_ = std::make_unique<Supervisor>(
        settings_, *fb_, hub_,
        [this](const PrinterInfo& printer) {
          auto monitor = std::make_shared<RecordingMonitor>(printer);
          MutexLock lock(created_mu_);
          created_.push_back(monitor);
          return monitor;
        },
        loop_.Executor(), clock_);
    return *supervisor_;
  }

  void SeedPrinters(const std::vector<JsonObject>& printers) {
    JsonArray documents;
    for (const JsonObject& p : printers) {
      documents.push_back(JsonObject{{"path", JsonArray{"users", account_.uid, "printers", TextMember(p, "id")}},
                                     {"fields", *ObjectMember(EncodeFields(p), "fields")}});
    }
    Status seeded = account_.store->Seed(documents);
    ASSERT_TRUE(seeded.ok()) << seeded.message();
  }

  // The monitors that run now, by name.
  std::map<std::string, RecordingMonitor*> Running() {
    MutexLock lock(created_mu_);
    std::map<std::string, RecordingMonitor*> out;
    for (const auto& m : created_) {
      if (m->starts == 1 && m->stops == 0) out[m->Printer().name] = m.get();
    }
    return out;
  }

  size_t CreatedCount() {
    MutexLock lock(created_mu_);
    return created_.size();
  }
  int StopsOfFirst() {
    MutexLock lock(created_mu_);
    return created_.at(0)->stops;
  }

  std::vector<std::string> StatusNames() {
    std::vector<std::string> names;
    const JsonObject status = StatusOf(*supervisor_);
    for (const JsonValue& p : *ArrayMember(status, "printers")) {
      names.push_back(TextMember(p.AsObject(), "name"));
    }
    return names;
  }

  std::string Log() { return ReadFile(data_.File("vigla.log")).value_or(""); }

  TempDir data_;
  FakeClock clock_;
  Settings settings_{SettingsValues{}, data_.File("settings.json")};
  Vault vault_{data_.File("vault.json"), MachineIdentity{{}, [] { return std::string("test-host"); }}};
  EventHub hub_{Store::Open(data_.File("vigla.db"), clock_.WallNow()).value(), clock_,
                [](const Event&, std::stop_token) {}};
  EmulatedAccount account_;
  FirebaseConfig config_ = WithEmulatorHosts(FirebaseConfig{"key", "demo-none", "", "", ""},
                                             ClosedLoopbackHost().c_str(), ClosedLoopbackHost().c_str());
  Mutex created_mu_;
  std::vector<std::shared_ptr<RecordingMonitor>> created_ GUARDED_BY(created_mu_);
  EventLoop loop_{1};
  std::unique_ptr<Firebase> fb_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTest, DevelopmentFileWatchesItsPrintersWithoutAnAccount) {
  ASSERT_TRUE(
      WriteFileAtomic(data_.File("printers.json"), ToJson(JsonValue(JsonArray{PrinterDoc("1", "b", "S1", "10.0.0.1"),
                                                                              PrinterDoc("2", "A", "S2", "10.0.0.2"),
                                                                              PrinterDoc("3", "c", "S3", "10.0.0.3")}))
                                                       .value())
          .ok());
  ScopedEnv dev("VIGLA_DEV_PRINTERS_JSON", data_.File("printers.json"));
  ScopedTimeZone tz("UTC0");
  NewSupervisor().Start();
  EXPECT_EQ(StatusNames(), (std::vector<std::string>{"A", "b", "c"}));
  // Members in byte order of their names, printers by name whatever the
  // case, and the fourteen days up to the clock's 2024-10-04.
  EXPECT_EQ(supervisor_->StatusJson().value_or(""),
            R"({"accountConfigured":true,"devPrinters":true,"email":"","events":[],"filamentDays":[)"
            R"({"day":"2024-09-21","grams":0},{"day":"2024-09-22","grams":0},{"day":"2024-09-23","grams":0},)"
            R"({"day":"2024-09-24","grams":0},{"day":"2024-09-25","grams":0},{"day":"2024-09-26","grams":0},)"
            R"({"day":"2024-09-27","grams":0},{"day":"2024-09-28","grams":0},{"day":"2024-09-29","grams":0},)"
            R"({"day":"2024-09-30","grams":0},{"day":"2024-10-01","grams":0},{"day":"2024-10-02","grams":0},)"
            R"({"day":"2024-10-03","grams":0},{"day":"2024-10-04","grams":0}],)"
            R"("outbox":{"dropped":0,"events":0,"lastError":"","liveJobs":0,"oldestSeconds":0},)"
            R"("printers":[{"name":"A"},{"name":"b"},{"name":"c"}],"signedIn":true,"version":"0.4.0"})");
  EXPECT_EQ(Running().size(), 3u);
  EXPECT_NE(Log().find("İzlenen yazıcı: 3 (A, b, c)\n"), std::string::npos) << Log();
}

TEST_F(SupervisorTest, BrokenDevelopmentFileWatchesNothing) {
  ASSERT_TRUE(WriteFileAtomic(data_.File("printers.json"), R"([{"id":"1"}, 7])").ok());
  ScopedEnv dev("VIGLA_DEV_PRINTERS_JSON", data_.File("printers.json"));
  NewSupervisor().Start();
  EXPECT_TRUE(StatusNames().empty());
  EXPECT_TRUE(BoolMember(StatusOf(*supervisor_), "signedIn"));
  EXPECT_NE(Log().find("İzlenen yazıcı: 0 ()\n"), std::string::npos);
}

TEST_F(SupervisorTest, SignInLoadsThePrintersAndReloadsFollowTheirChanges) {
  StartAccount();
  SeedPrinters({PrinterDoc("p1", "Birinci", "S1", "10.0.0.1"), PrinterDoc("p2", "İkinci", "S2", "10.0.0.2")});
  Supervisor& sup = NewSupervisor();
  Status status = sup.SignIn(account_.email, "password1");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(settings_.Get().email, account_.email);
  EXPECT_EQ(settings_.Get().uid, account_.uid);
  EXPECT_NE(ReadFile(data_.File("settings.json")).value_or("").find(account_.email), std::string::npos);
  ASSERT_EQ(Running().size(), 2u);
  RecordingMonitor* first = Running()["Birinci"];

  // A new name keeps the connection; a new address or serial replaces it.
  SeedPrinters({PrinterDoc("p1", "Birinci yeni", "S1", "10.0.0.1"), PrinterDoc("p2", "İkinci", "S2", "10.0.0.9")});
  sup.ReloadPrinters();
  EXPECT_EQ(first->updates, 1);
  EXPECT_EQ(first->stops, 0);
  EXPECT_EQ(first->Printer().name, "Birinci yeni");
  EXPECT_EQ(Running()["İkinci"]->Printer().ip, "10.0.0.9");
  EXPECT_EQ(CreatedCount(), 3u);

  SeedPrinters({PrinterDoc("p1", "Birinci yeni", "S1-NEW", "10.0.0.1")});
  sup.ReloadPrinters();
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(Running().size(), 2u);  // p2 stays: the seed above did not remove it
  EXPECT_EQ(Running()["Birinci yeni"]->Printer().serial, "S1-NEW");
}

TEST_F(SupervisorTest, TwoDocumentsOfOneKeyRunOneMonitorWithTheLaterRecord) {
  StartAccount();
  // One address, two device ids: two identities, one key.
  auto creality = [](const std::string& id, const std::string& name, const std::string& device) {
    return JsonObject{{"id", JsonValue(id)},
                      {"customName", JsonValue(name)},
                      {"isInFarm", JsonValue(true)},
                      {"isMonitored", JsonValue(true)},
                      {"networkType", JsonValue("Creality (K1, K1 Max, Ender-3 V3)")},
                      {"ipAddress", JsonValue("10.0.0.5")},
                      {"deviceId", JsonValue(device)}};
  };
  SeedPrinters({creality("c1", "Alfa", "d1"), creality("c2", "Beta", "d2")});
  ASSERT_TRUE(NewSupervisor().SignIn(account_.email, "password1").ok());
  ASSERT_EQ(Running().size(), 1u);
  EXPECT_EQ(Running().begin()->first, "Beta");
  EXPECT_NE(Log().find("İzlenen yazıcı: 1 (Alfa, Beta)\n"), std::string::npos) << Log();
}

TEST_F(SupervisorTest, SignOutStopsEveryMonitorAndKeepsTheEmail) {
  StartAccount();
  SeedPrinters({PrinterDoc("p1", "Birinci", "S1", "10.0.0.1")});
  Supervisor& sup = NewSupervisor();
  ASSERT_TRUE(sup.SignIn(account_.email, "password1").ok());
  ASSERT_TRUE(sup.SignOut().ok());
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(StopsOfFirst(), 1);
  SettingsValues saved = DecodeSettings(ReadFile(data_.File("settings.json")).value_or(""));
  EXPECT_EQ(saved.email, account_.email);
  EXPECT_EQ(saved.uid, "");
  EXPECT_FALSE(BoolMember(StatusOf(sup), "signedIn"));
  EXPECT_EQ(TextMember(StatusOf(sup), "email"), account_.email);
}

TEST_F(SupervisorTest, RefusedSignInChangesNothing) {
  StartAccount();
  Supervisor& sup = NewSupervisor();
  Status status = sup.SignIn(account_.email, "wrong-password");
  EXPECT_TRUE(IsAuthError(status)) << status.message();
  EXPECT_EQ(settings_.Get().email, "");
  EXPECT_EQ(CreatedCount(), 0u);
}

TEST_F(SupervisorTest, RestoredSessionReloadsAndReportsTheStoredEmail) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStop());

  Supervisor& restarted = NewSupervisor();  // a fresh account client, the same vault
  restarted.Start();
  EXPECT_EQ(settings_.Get().uid, account_.uid);
  EXPECT_EQ(Running().size(), 1u);
  EXPECT_TRUE(BoolMember(StatusOf(restarted), "signedIn"));
  EXPECT_EQ(TextMember(StatusOf(restarted), "email"), account_.email);
}

TEST_F(SupervisorTest, ASessionBackAfterAnOutageAtStartLoadsThePrintersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStop());
  // The next start meets the token service failing once.
  Result<std::unique_ptr<AuthForwarder>> forwarder = AuthForwarder::Start(*account_.auth);
  ASSERT_TRUE(forwarder) << forwarder.error().message();
  ASSERT_TRUE((*forwarder)->AddFault({{"pathContains", "securetoken"}, {"status", 503}}).ok());
  config_ = WithEmulatorHosts(config_, (*forwarder)->Host().c_str(), nullptr);

  Supervisor& restarted = NewSupervisor();
  restarted.Start();
  EXPECT_EQ(Running().size(), 0u);
  SessionRestorer restorer(*fb_, clock_);
  restorer.RetryWhileKept();
  ASSERT_TRUE(Eventually(
      [&] { return clock_.NextAlarm() && *clock_.NextAlarm() - clock_.Now() <= SessionRestorer::kFirstWait; },
      std::chrono::seconds(30)));
  // Only the restorer's wait passes, far from the 10-minute reload.
  clock_.Advance(SessionRestorer::kFirstWait);
  ASSERT_TRUE(Eventually([&] { return Running().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(settings_.Get().uid, account_.uid);
  EXPECT_TRUE(BoolMember(StatusOf(restarted), "signedIn"));
}

TEST_F(SupervisorTest, ASessionBroughtBackByATokenRequestLoadsThePrintersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStop());
  Result<std::unique_ptr<AuthForwarder>> forwarder = AuthForwarder::Start(*account_.auth);
  ASSERT_TRUE(forwarder) << forwarder.error().message();
  ASSERT_TRUE((*forwarder)->AddFault({{"pathContains", "securetoken"}, {"status", 503}}).ok());
  config_ = WithEmulatorHosts(config_, (*forwarder)->Host().c_str(), nullptr);

  Supervisor& restarted = NewSupervisor();
  restarted.Start();
  EXPECT_EQ(Running().size(), 0u);
  // The publisher asks for a token for an event that the last run left: the
  // renewal that brings the session back also brings its printers, long
  // before any retry or reload would (the clock does not move).
  Result<std::string> token = fb_->Token();
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(Eventually([&] { return Running().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(settings_.Get().uid, account_.uid);
  EXPECT_EQ(CreatedCount(), 1u);
}

TEST_F(SupervisorTest, APrinterListThatFailsForNowIsAskedAgainSoon) {
  struct Case {
    std::string name;
    JsonObject fault;
  } cases[] = {
      {"three 503s", {{"status", 503}, {"times", 3}}},
      {"two dropped connections", {{"drop", true}, {"times", 2}}},
      {"a rate limit", {{"status", 429}}},
      {"three 504s", {{"status", 504}, {"times", 3}}},
  };
  ASSERT_NO_FATAL_FAILURE(SignInAndStop());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.emplace("method", "GET");
    c.fault.emplace("pathContains", "/printers");
    ASSERT_TRUE(account_.store->AddFault(c.fault).ok());
    Supervisor& restarted = NewSupervisor();
    restarted.Start();
    EXPECT_EQ(Running().size(), 0u);
    // Each retry's wait is shorter than the reload's; together they stay
    // within a minute, and the list is there at the end of them.
    std::chrono::nanoseconds waited{0};
    while (Running().empty()) {
      ASSERT_TRUE(Eventually([&] {
        return !Running().empty() ||
               (clock_.NextAlarm() && *clock_.NextAlarm() - clock_.Now() < Supervisor::kReloadInterval);
      }));
      if (!Running().empty()) break;
      const std::chrono::nanoseconds wait = *clock_.NextAlarm() - clock_.Now();
      EXPECT_LE(wait, RetryBackoff::kLongestWait);
      clock_.Advance(wait);
      waited += wait;
      ASSERT_LT(waited, 1min);
      // The fired retry either loads the list or waits again.
      ASSERT_TRUE(
          Eventually([&] { return !Running().empty() || (clock_.NextAlarm() && *clock_.NextAlarm() > clock_.Now()); }));
    }
    EXPECT_EQ(Running().size(), 1u);
    supervisor_.reset();
    MutexLock lock(created_mu_);
    created_.clear();
  }
}

TEST_F(SupervisorTest, AListRefusedForGoodWaitsForTheReload) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStop());
  ASSERT_TRUE(account_.store->AddFault({{"method", "GET"}, {"pathContains", "/printers"}, {"status", 403}}).ok());
  Supervisor& restarted = NewSupervisor();
  restarted.Start();
  EXPECT_EQ(Running().size(), 0u);
  ASSERT_TRUE(Eventually([&] { return clock_.NextAlarm().has_value(); }));
  EXPECT_EQ(*clock_.NextAlarm() - clock_.Now(), Supervisor::kReloadInterval);
  clock_.Advance(Supervisor::kReloadInterval);
  EXPECT_TRUE(Eventually([&] { return Running().size() == 1; }));
}

TEST_F(SupervisorTest, FailedListKeepsTheRunningMonitors) {
  StartAccount();
  SeedPrinters({PrinterDoc("p1", "Birinci", "S1", "10.0.0.1")});
  Supervisor& sup = NewSupervisor();
  ASSERT_TRUE(sup.SignIn(account_.email, "password1").ok());
  ASSERT_TRUE(account_.store->AddFault({{"method", "GET"}, {"pathContains", "/printers"}, {"status", 503}}).ok());
  sup.ReloadPrinters();
  EXPECT_EQ(Running().size(), 1u);
  EXPECT_NE(Log().find("Yazıcı listesi alınamadı: "), std::string::npos);
}

TEST_F(SupervisorTest, ReloadsEveryTenMinutesWhileSignedIn) {
  StartAccount();
  SeedPrinters({PrinterDoc("p1", "Birinci", "S1", "10.0.0.1")});
  Supervisor& sup = NewSupervisor();
  sup.Start();  // nothing stored yet: only the reload task starts
  ASSERT_TRUE(sup.SignIn(account_.email, "password1").ok());
  SeedPrinters({PrinterDoc("p2", "İkinci", "S2", "10.0.0.2")});
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() > 0; }));
  clock_.Advance(Supervisor::kReloadInterval - 1s);
  EXPECT_EQ(Running().size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return Running().size() == 2; }));
}

}  // namespace
}  // namespace vigla
