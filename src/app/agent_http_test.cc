// The built executable over HTTP, as the panel page and a second start talk
// to it: both access modes, the account against its emulators, and clients
// that misbehave.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "account/firestore_value.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/open_files.h"
#include "base/settings.h"
#include "base/testing/child_process.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "base/wall_time.h"
#include "events/event.h"
#include "events/pending_events.h"
#include "panel/access.h"
#include "panel/testing/panel_client.h"
#include "store/database.h"
#include "store/store.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

// Generous: the agent may be a sanitizer build on a busy two-core machine.
constexpr auto kWithin = std::chrono::milliseconds(60s);

// Network mode needs a panel host that is not one of the loopback names;
// another address of the loopback range keeps the test on this machine.
constexpr char kNetworkHost[] = "127.0.0.2";
constexpr char kLocalHost[] = "127.0.0.1";

constexpr char kTooManyAttempts[] = "Çok fazla deneme. 5 dakika bekleyin.";

// A Creality printer document at a loopback address where nothing answers:
// the agent watches it and reports it offline.
JsonObject CrealityPrinter(int n, const std::string& name) {
  return JsonObject{{"id", JsonValue("printer-" + std::to_string(n))},
                    {"customName", JsonValue(name)},
                    {"isInFarm", JsonValue(true)},
                    {"isMonitored", JsonValue(true)},
                    {"networkType", JsonValue("Creality (K1, K1 Max, Ender-3 V3)")},
                    {"ipAddress", JsonValue("127.77.8." + std::to_string(n))}};
}

std::string ErrorOf(const PanelReply& reply) { return TextMember(reply.Json(), "error"); }

// "name status" of every printer in a status object, in its order.
std::vector<std::string> Printers(const JsonObject& status) {
  std::vector<std::string> out;
  if (const JsonArray* printers = ArrayMember(status, "printers")) {
    for (const JsonValue& p : *printers) {
      out.push_back(TextMember(p.AsObject(), "name") + " " + TextMember(p.AsObject(), "status"));
    }
  }
  return out;
}

// One agent, run as the built executable on a data directory of its own,
// with its panel on `host` and a free port. A stand-in for xdg-open records
// what the agent asks the browser to open.
class Agent {
 public:
  explicit Agent(std::string host, std::vector<std::string> env = {}) : host_(std::move(host)), env_(std::move(env)) {
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + bin_.File("opened") + "'\n";
    EXPECT_TRUE(WriteFileAtomic(bin_.File("xdg-open"), script).ok());
    ::chmod(bin_.File("xdg-open").c_str(), 0755);
    // The port must be free on 127.0.0.1 as well: the agent first looks there
    // for another agent of its own.
    port_ = FreeLoopbackPort();
    EXPECT_TRUE(WriteFileAtomic(data_.File("settings.json"),
                                R"({"panelHost":")" + host_ + R"(","panelPort":)" + std::to_string(port_) + "}")
                    .ok());
  }

  // Replaces the extra environment of the next start (printers kept).
  void UseEnv(std::vector<std::string> env) {
    for (std::string& entry : env_) {
      if (entry.rfind("VIGLA_DEV_PRINTERS_JSON=", 0) == 0) env.push_back(entry);
    }
    env_ = std::move(env);
  }

  // A development printers file in place of the account.
  void UsePrinters(const JsonArray& printers) {
    ASSERT_TRUE(WriteFileAtomic(data_.File("printers.json"), ToJson(JsonValue(printers)).value()).ok());
    env_.push_back("VIGLA_DEV_PRINTERS_JSON=" + data_.File("printers.json"));
  }

  // Starts the executable (again) and waits until its panel listens.
  ::testing::AssertionResult Start() {
    const size_t served_before = Count("Panel: http://");
    ChildProcess::Options options;
    options.output_file = data_.File("output");
    options.extra_env = {"VIGLA_DATA_DIR=" + data_.Path(), "PATH=" + bin_.Path() + ":/usr/bin:/bin"};
    options.extra_env.insert(options.extra_env.end(), env_.begin(), env_.end());
    Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start({VIGLA_EXECUTABLE}, options);
    if (!started) return ::testing::AssertionFailure() << started.error().message();
    process_ = std::move(*started);
    // The panel's socket listens before the agent logs its address.
    if (!Eventually([&] { return Count("Panel: http://") > served_before || !process_->Running(); }, kWithin) ||
        !process_->Running()) {
      return ::testing::AssertionFailure() << "the agent did not serve its panel:\n" << Output();
    }
    return ::testing::AssertionSuccess();
  }

  // Ends the executable with a termination signal and waits until it is gone.
  void Stop() { process_.reset(); }

  ChildProcess& Process() { return *process_; }
  PanelClient Client(const std::string& source = "") const {
    return PanelClient("http://" + host_ + ":" + std::to_string(port_), source);
  }
  std::string PanelURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Port() const { return port_; }

  std::string Output() const { return ReadFile(data_.File("output")).value_or(""); }
  std::string DataFile(const std::string& name) const { return data_.File(name); }
  std::string DataPath() const { return data_.Path(); }
  std::string Log() const { return ReadFile(data_.File("vigla.log")).value_or(""); }
  SettingsValues SavedSettings() const { return DecodeSettings(ReadFile(data_.File("settings.json")).value_or("")); }
  // Runs the command that the setup view tells to run, as a shell would,
  // and returns its exit status and standard output.
  std::pair<int, std::string> RunSetupCodeCommand(const std::string& command) const {
    std::pair<int, std::string> outcome{-1, ""};
    ChildProcess::Options options;
    options.pipe_stdout = true;
    Result<std::unique_ptr<ChildProcess>> shell = ChildProcess::Start({"/bin/sh", "-c", command}, options);
    if (!shell) return outcome;
    for (Result<std::string> line = (*shell)->ReadLine(kWithin); line; line = (*shell)->ReadLine(kWithin)) {
      outcome.second += *line + "\n";
    }
    outcome.first = (*shell)->Wait(kWithin).value_or(-1);
    return outcome;
  }
  // The code the agent printed on standard error at its first start.
  std::string PrintedSetupCode() const {
    std::string code;
    RE2::PartialMatch(Output(), "Panel kurulum kodu: (\\d{6}) ", &code);
    return code;
  }
  // What the agent asked the browser to open, one address a line.
  std::string Opened() const { return ReadFile(bin_.File("opened")).value_or(""); }

 private:
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempDir data_;
  TempDir bin_;
  const std::string host_;
  std::vector<std::string> env_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

TEST(AgentHttpTest, EachAccessModeAnswersByItsOwnRules) {
  const std::string marker = MarkerHeader();
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::string login_required = "{\"error\":\"panel_login_required\"}\n";
  struct Mode {
    const char* host;
    std::vector<Case> cases;
  } modes[] = {
      {kLocalHost,
       {{"GET",
         "/api/panel",
         {},
         200,
         "{\"authed\":true,\"passwordSet\":false,\"requiresPassword\":false,\"setupCodeCommand\":\"@\","
         "\"version\":\"0.4.0\"}\n"},
        {"GET", "/api/panel", {"Host: printer-farm.lan"}, 403, "Forbidden\n"},
        {"GET", "/api/status", {"Host: 192.168.1.5:8765"}, 403, "Forbidden\n"},
        {"GET", "/api/history", {"Host: printer-farm.lan"}, 403, "Forbidden\n"},
        {"GET", "/api/history.csv?days=7", {"Host: 192.168.1.5:8765"}, 403, "Forbidden\n"},
        {"GET", "/api/history?days=0", {}, 400, "{\"error\":\"bad_query\"}\n"},
        {"POST", "/api/history", {marker}, 404, "404 page not found\n"},
        {"POST", "/api/reload", {}, 403, "Forbidden\n"},
        {"POST", "/api/panel/setup", {marker}, 400, "{\"error\":\"not_allowed\"}\n"},
        {"BREW", "/api/status", {}, 404, "404 page not found\n"}}},
      // Without a session the command comes without the machine's paths,
      // and only the machine's names and addresses are a Host.
      {kNetworkHost,
       {{"GET",
         "/api/panel",
         {},
         200,
         "{\"authed\":false,\"passwordSet\":false,\"requiresPassword\":true,"
         "\"setupCodeCommand\":\"sparvel-vigla setup-code\",\"version\":\"0.4.0\",\"wrongSetupCodes\":[]}\n"},
        {"GET", "/api/panel", {"Host: printer-farm.lan"}, 403, "Forbidden\n"},
        {"POST", "/api/panel/login", {}, 403, "Forbidden\n"},
        {"GET", "/api/status", {}, 401, login_required},
        {"GET", "/api/history", {}, 401, login_required},
        {"GET", "/api/history.csv?outcome=failed", {}, 401, login_required},
        {"POST", "/api/reload", {marker}, 401, login_required},
        {"POST", "/api/quit", {marker}, 401, login_required}}},
  };
  for (const Mode& mode : modes) {
    Agent agent(mode.host);
    ASSERT_TRUE(agent.Start());
    PanelClient client = agent.Client();
    // "@" stands for the command of this agent's own folder.
    const std::string command = "VIGLA_DATA_DIR=" + agent.DataPath() + " " VIGLA_EXECUTABLE " setup-code";
    for (const Case& c : mode.cases) {
      PanelReply reply = client.Call(c.method, c.path, c.headers);
      std::string body = c.body;
      if (size_t at = body.find('@'); at != std::string::npos) body.replace(at, 1, command);
      EXPECT_EQ(reply.status, c.status) << mode.host << " " << c.method << " " << c.path;
      EXPECT_EQ(reply.body, body) << mode.host << " " << c.method << " " << c.path;
    }
    EXPECT_TRUE(agent.Process().Running());
  }
}

TEST(AgentHttpTest, NetworkPanelOpensWithThePrintedSetupCodeAndAPassword) {
  Agent agent(kNetworkHost);
  agent.UsePrinters({CrealityPrinter(1, "b"), CrealityPrinter(2, "A"), CrealityPrinter(3, "c")});
  ASSERT_TRUE(agent.Start());
  const std::string code = agent.PrintedSetupCode();
  ASSERT_EQ(code.size(), 6u) << agent.Log();
  EXPECT_EQ(agent.SavedSettings().setup_code, code);
  // The setup view names the command that shows the code, without the
  // machine's paths to a client without a session; with them, it shows
  // this agent's code.
  EXPECT_EQ(TextMember(agent.Client("127.0.0.1").Call("GET", "/api/panel").Json(), "setupCodeCommand"),
            "sparvel-vigla setup-code");
  const std::string command = "VIGLA_DATA_DIR=" + agent.DataPath() + " " VIGLA_EXECUTABLE " setup-code";
  EXPECT_EQ(agent.RunSetupCodeCommand(command), std::make_pair(0, "Panel kurulum kodu: " + code + "\n"));

  // Wrong codes lock this client out, the right code included.
  PanelClient guesser = agent.Client("127.0.0.1");
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 8; ++i) {
    PanelReply r = guesser.Post("/api/panel/setup", {{"code", wrong}, {"password", "uzun-bir-sifre"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorOf(r), "Kurulum kodu hatalı.");
  }
  PanelReply locked = guesser.Post("/api/panel/setup", {{"code", code}, {"password", "uzun-bir-sifre"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorOf(locked), kTooManyAttempts);

  // Another address has attempts of its own.
  PanelClient owner = agent.Client("127.0.0.3");
  PanelReply setup = owner.Post("/api/panel/setup", {{"code", code}, {"password", "uzun-bir-sifre"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_TRUE(RE2::FullMatch(setup.headers["set-cookie"],
                             "vigla_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << setup.headers["set-cookie"];
  owner.KeepCookie(setup);
  PanelReply status = owner.Call("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(BoolMember(status.Json(), "signedIn"));
  EXPECT_EQ(Printers(status.Json()), (std::vector<std::string>{"A offline", "b offline", "c offline"}));
  EXPECT_EQ(ErrorOf(guesser.Call("GET", "/api/status")), "panel_login_required");
  // Show and quit are for a panel on the local machine only.
  EXPECT_EQ(owner.Post("/api/show", {}).status, 404);
  EXPECT_EQ(owner.Post("/api/quit", {}).status, 404);
  EXPECT_EQ(agent.SavedSettings().setup_code, "");
  EXPECT_FALSE(agent.SavedSettings().panel_password_hash.empty());
  EXPECT_EQ(agent.RunSetupCodeCommand(command).second.rfind("Panel şifresi zaten oluşturulmuş.", 0), 0u);

  PanelClient visitor = agent.Client("127.0.0.4");
  PanelReply refused = visitor.Post("/api/panel/login", {{"password", "tahmin-edilen"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorOf(refused), "Panel şifresi hatalı.");
  PanelReply login = visitor.Post("/api/panel/login", {{"password", "uzun-bir-sifre"}});
  EXPECT_EQ(login.status, 200);
  visitor.KeepCookie(login);
  EXPECT_EQ(visitor.Call("GET", "/api/status").status, 200);

  // A restart ends the panel sessions; the password stays, the code is gone.
  agent.Stop();
  ASSERT_TRUE(agent.Start());
  EXPECT_EQ(ErrorOf(owner.Call("GET", "/api/status")), "panel_login_required");
  EXPECT_TRUE(BoolMember(visitor.Call("GET", "/api/panel").Json(), "passwordSet"));
  login = visitor.Post("/api/panel/login", {{"password", "uzun-bir-sifre"}});
  EXPECT_EQ(login.status, 200);
  visitor.KeepCookie(login);
  EXPECT_EQ(visitor.Call("GET", "/api/status").status, 200);
  EXPECT_EQ(agent.Log().find("Panel kurulum kodu: " + code), agent.Log().rfind("Panel kurulum kodu: " + code));
}

// A number member, integer or not; NaN when absent.
double NumberOf(const JsonObject& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr || !value->IsNumber()) return std::nan("");
  return value->IsInteger() ? static_cast<double>(value->AsInteger()) : value->AsDouble();
}

// Ended runs written into the agent's database as the job ledger writes
// them: (printer key, file, hours before now, outcome, print seconds,
// grams, material).
void SeedRuns(
    const std::string& path,
    const std::vector<std::tuple<std::string, std::string, int, std::string, int64_t, double, std::string>>& runs) {
  Database db = Database::Open(path, {}).value();
  Statement run = Statement::Prepare(db,
                                     "INSERT INTO runs (printer_key, identity, name, state, started, ended, outcome,"
                                     " print_seconds, total_grams) VALUES (?1, ?2, ?3, 'ended', ?4, ?5, ?6, ?7, ?8)")
                      .value();
  Statement filament =
      Statement::Prepare(db, "INSERT INTO run_filaments (run_id, position, material, grams) VALUES (?1, 0, ?2, ?3)")
          .value();
  const int64_t now = StoredTime(SystemWallNow());
  int identity = 0;
  for (const auto& [printer, file, hours_ago, outcome, seconds, grams, material] : runs) {
    const int64_t started = now - int64_t{hours_ago} * 3600 * 1000000000;
    ASSERT_TRUE(run.Bind(1, printer)
                    .Bind(2, "run-" + std::to_string(++identity))
                    .Bind(3, file)
                    .Bind(4, started)
                    .Bind(5, started + seconds * 1000000000)
                    .Bind(6, outcome)
                    .Bind(7, seconds)
                    .Bind(8, grams)
                    .Run()
                    .ok());
    ASSERT_TRUE(filament.Bind(1, run.LastInsertId()).Bind(2, material).Bind(3, grams).Run().ok());
  }
}

TEST(AgentHttpTest, HistoryListsTheRunsOfTheDatabaseAsJsonAndCsvToASignedInPanel) {
  Agent agent(kNetworkHost);
  agent.UsePrinters({CrealityPrinter(1, "Atölye")});
  ASSERT_TRUE(agent.Start());
  const std::string code = agent.PrintedSetupCode();
  agent.Stop();
  SeedRuns(agent.DataFile("vigla.db"), {{"creality:127.77.8.1", "=HYPERLINK(\"x\")", 2, "failed", 5400, 12.5, "PLA"},
                                        {"creality:127.77.8.1", "gear;v2", 30, "finished", 1800, 4, "PETG"},
                                        {"bambu:gone", "old", 24 * 20, "cancelled", 600, 3, "PLA"}});
  ASSERT_TRUE(agent.Start());
  PanelClient stranger = agent.Client("127.0.0.3");
  EXPECT_EQ(stranger.Call("GET", "/api/history").status, 401);
  PanelClient owner = agent.Client("127.0.0.4");
  PanelReply setup = owner.Post("/api/panel/setup", {{"code", code}, {"password", "uzun-bir-sifre"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  owner.KeepCookie(setup);

  PanelReply page = owner.Call("GET", "/api/history?printer=creality%3A127.77.8.1&limit=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers["content-type"], "application/json; charset=utf-8");
  const JsonObject json = page.Json();
  EXPECT_EQ(NumberOf(json, "total"), 2);
  const JsonArray& runs = *ArrayMember(json, "runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(TextMember(runs[0].AsObject(), "printerName"), "Atölye");
  EXPECT_EQ(TextMember(runs[0].AsObject(), "file"), "=HYPERLINK(\"x\")");
  EXPECT_EQ(TextMember(runs[0].AsObject(), "outcome"), "failed");
  // Totals over 7 and 30 days for every printer, the one no longer watched too.
  const JsonArray& totals = *ArrayMember(json, "totals");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(TextMember(totals[0].AsObject(), "printerName"), "bambu:gone");
  EXPECT_EQ(NumberOf(*ObjectMember(totals[0].AsObject(), "days7"), "runs"), 0);
  EXPECT_EQ(NumberOf(*ObjectMember(totals[0].AsObject(), "days30"), "runs"), 1);
  const JsonObject& week = *ObjectMember(totals[1].AsObject(), "days7");
  EXPECT_EQ(NumberOf(week, "runs"), 2);
  EXPECT_DOUBLE_EQ(NumberOf(week, "finishedShare"), 0.5);
  EXPECT_DOUBLE_EQ(NumberOf(week, "printHours"), 2);

  PanelReply csv = owner.Call("GET", "/api/history.csv?days=7");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers["content-disposition"], "attachment; filename=\"vigla-gecmis.csv\"");
  ASSERT_EQ(csv.body.rfind("\xEF\xBB\xBFYazıcı;Dosya;", 0), 0u) << csv.body;
  EXPECT_TRUE(RE2::PartialMatch(
      csv.body,
      "\r\nAtölye;\"'=HYPERLINK\\(\"\"x\"\"\\)\";[-0-9: ]+;[-0-9: ]+;Başarısız;1,50;12,5;PLA 12,5 g\r\n"
      "Atölye;\"gear;v2\";[-0-9: ]+;[-0-9: ]+;Bitti;0,50;4,0;PETG 4,0 g\r\n$"))
      << csv.body;
  EXPECT_EQ(owner.Call("GET", "/api/history?outcome=stopped").status, 400);
}

TEST(AgentHttpTest, LocalPanelListsReloadsShowsAndQuits) {
  Agent agent(kLocalHost);
  agent.UsePrinters({CrealityPrinter(1, "Ender-3 V3"), CrealityPrinter(2, "ender eski")});
  ASSERT_TRUE(agent.Start());
  PanelClient client = agent.Client();

  JsonObject status = client.Call("GET", "/api/status?x=1").Json();
  EXPECT_EQ(TextMember(status, "version"), "0.4.0");
  EXPECT_TRUE(BoolMember(status, "signedIn"));
  EXPECT_EQ(TextMember(status, "email"), "");
  // Sorted by name without regard to case.
  EXPECT_EQ(Printers(status), (std::vector<std::string>{"ender eski offline", "Ender-3 V3 offline"}));
  EXPECT_NE(agent.Log().find("İzlenen yazıcı: 2 (ender eski, Ender-3 V3)\n"), std::string::npos) << agent.Log();

  PanelReply reload = client.Post("/api/reload", {});
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "{\"ok\":true}\n");
  EXPECT_EQ(Printers(client.Call("GET", "/api/status").Json()).size(), 2u);

  EXPECT_EQ(client.Post("/api/show", {}).status, 200);
  EXPECT_TRUE(Eventually([&] { return agent.Opened() == agent.PanelURL() + "\n"; }, kWithin)) << agent.Opened();

  PanelReply quit = client.Post("/api/quit", {});
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  Result<int> ended = agent.Process().Wait(kWithin);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(agent.Log().find("Panel başlatılamadı"), std::string::npos) << agent.Log();
}

TEST(AgentHttpTest, DevelopmentPrintersStayThroughSignOutAndReloadReadsTheirFileAgain) {
  Agent agent(kLocalHost);
  agent.UsePrinters({CrealityPrinter(1, "Demo A"), CrealityPrinter(2, "Demo B")});
  ASSERT_TRUE(agent.Start());
  PanelClient client = agent.Client();
  const std::vector<std::string> two{"Demo A offline", "Demo B offline"};
  EXPECT_EQ(Printers(client.Call("GET", "/api/status").Json()), two);

  // "Çıkış" has no account to leave: the farm stays watched.
  EXPECT_EQ(client.Post("/api/logout", {}).status, 200);
  JsonObject status = client.Call("GET", "/api/status").Json();
  EXPECT_EQ(Printers(status), two);
  EXPECT_TRUE(BoolMember(status, "signedIn"));

  // "Yenile" reads the file again.
  agent.UsePrinters({CrealityPrinter(1, "Demo A"), CrealityPrinter(2, "Demo B"), CrealityPrinter(3, "Demo C")});
  EXPECT_EQ(client.Post("/api/reload", {}).status, 200);
  EXPECT_TRUE(Eventually([&] { return Printers(client.Call("GET", "/api/status").Json()).size() == 3; }, kWithin))
      << agent.Log();
}

TEST(AgentHttpTest, AccountSignInWatchesTheAccountsPrintersUntilSignOut) {
  Result<EmulatedAccount> account = EmulatedAccount::Start("doğru şifre");
  ASSERT_TRUE(account) << account.error().message();
  const std::string& email = account->email;
  JsonArray documents;
  for (const JsonObject& p : {CrealityPrinter(1, "K1 Max"), CrealityPrinter(2, "Atölye K1")}) {
    documents.push_back(JsonObject{{"path", JsonArray{"users", account->uid, "printers", TextMember(p, "id")}},
                                   {"fields", *ObjectMember(EncodeFields(p), "fields")}});
  }
  ASSERT_TRUE(account->store->Seed(documents).ok());

  // The emulators take any key; the project must be the one they serve.
  Agent agent(kLocalHost, {"FIREBASE_AUTH_EMULATOR_HOST=" + account->auth->Host(),
                           "FIRESTORE_EMULATOR_HOST=" + account->store->Host(), "VIGLA_FIREBASE_API_KEY=emulator-key",
                           "VIGLA_FIREBASE_PROJECT_ID=" + account->auth->ProjectId()});
  ASSERT_TRUE(agent.Start());
  PanelClient client = agent.Client();
  JsonObject status = client.Call("GET", "/api/status").Json();
  EXPECT_FALSE(BoolMember(status, "signedIn"));
  EXPECT_TRUE(Printers(status).empty());

  PanelReply refused = client.Post("/api/login", {{"email", email}, {"password", "yanlış şifre"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorOf(refused), "Şifre hatalı.");
  PanelReply ok = client.Post("/api/login", {{"email", " " + email + " "}, {"password", "doğru şifre"}});
  ASSERT_EQ(ok.status, 200) << ok.body << agent.Output();
  const std::vector<std::string> watched = {"Atölye K1 offline", "K1 Max offline"};
  status = client.Call("GET", "/api/status").Json();
  EXPECT_TRUE(BoolMember(status, "signedIn"));
  EXPECT_EQ(TextMember(status, "email"), email);
  EXPECT_EQ(Printers(status), watched);
  EXPECT_EQ(agent.SavedSettings().uid, account->uid);

  // The session comes back from the vault at the next start.
  agent.Stop();
  ASSERT_TRUE(agent.Start());
  status = client.Call("GET", "/api/status").Json();
  EXPECT_TRUE(BoolMember(status, "signedIn")) << agent.Output();
  EXPECT_EQ(TextMember(status, "email"), email);
  EXPECT_EQ(Printers(status), watched);

  EXPECT_EQ(client.Post("/api/logout", {}).status, 200);
  status = client.Call("GET", "/api/status").Json();
  EXPECT_FALSE(BoolMember(status, "signedIn"));
  EXPECT_TRUE(Printers(status).empty());
  EXPECT_NE(agent.Log().rfind("İzlenen yazıcı: 0 ()\n"), std::string::npos);
  EXPECT_EQ(agent.SavedSettings().uid, "");
  EXPECT_EQ(agent.SavedSettings().email, email);
}

// A client connection driven byte by byte, as a slow or stalled client.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* host = kLocalHost) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True while the server has neither answered nor closed the connection.
  bool Waiting() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return connected_ && ::poll(&p, 1, 0) == 0;
  }
  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, static_cast<int>(kWithin.count())) == 1;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(AgentHttpTest, SlowAndOversizedClientsDoNotHoldUpOthers) {
  Agent agent(kLocalHost);
  ASSERT_TRUE(agent.Start());
  PanelClient client = agent.Client();

  // Clients that trickle in a request a byte at a time: each one's header is
  // still incomplete while other clients come and go.
  const std::string request = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(agent.Port()));
    ASSERT_TRUE(slow.back()->Send(request.substr(0, 8)));
  }
  for (size_t sent = 8; sent < 16; ++sent) {
    for (auto& c : slow) ASSERT_TRUE(c->Send(request.substr(sent, 1)));
    EXPECT_EQ(client.Call("GET", "/api/status").status, 200);
  }
  for (auto& c : slow) EXPECT_TRUE(c->Waiting());

  // A body larger than the panel takes is refused by its declared length,
  // before the client sends it.
  PanelReply huge =
      client.Call("POST", "/api/login", {MarkerHeader(), "Content-Type: application/json", "Expect: 100-continue"},
                  std::string(2 << 20, ' '));
  EXPECT_EQ(huge.status, 413);
  for (auto& c : slow) EXPECT_TRUE(c->Waiting());

  // The slow clients are served in full once their requests are complete.
  for (auto& c : slow) {
    ASSERT_TRUE(c->Send(request.substr(16)));
    const std::string reply = c->ReadToEnd();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"requiresPassword\":false"), std::string::npos) << reply;
  }
  EXPECT_TRUE(agent.Process().Running());
}

// An account document store that takes connections and never answers, as
// a service that has hung: the agent's requests wait until they give up.
class HungStore {
 public:
  HungStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~HungStore() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    accepter_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  HungStore(const HungStore&) = delete;
  HungStore& operator=(const HungStore&) = delete;

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests that are waiting for it now.
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // the accepter's only
  std::atomic<int> accepted_ = 0;
  std::thread accepter_;
};

// The agent's environment for the emulated account, with `store_host` as
// its document store.
std::vector<std::string> AccountEnv(const EmulatedAccount& account, const std::string& store_host) {
  return {"FIREBASE_AUTH_EMULATOR_HOST=" + account.auth->Host(), "FIRESTORE_EMULATOR_HOST=" + store_host,
          "VIGLA_FIREBASE_API_KEY=emulator-key", "VIGLA_FIREBASE_PROJECT_ID=" + account.auth->ProjectId()};
}

// A finished-job event that an earlier run accepted and could not publish.
std::string PendingFileWithOneEvent() {
  Event event;
  event.type = std::string(kPrintFinished);
  event.printer_id = "printer-1";
  event.printer_name = "Atölye X1";
  event.body = "Benchy · 12.3 g";
  event.dedup_key = "printer-1|print_finished|job-7";
  // Left by the run just before: well within the days an event may wait.
  event.created = std::chrono::system_clock::now() - std::chrono::hours(1);
  Result<std::string> encoded = EncodePendingEvent(event);
  EXPECT_TRUE(encoded) << encoded.error().message();
  return "[" + encoded.value_or("") + "]";
}

// A panel sign-in sent on a connection of its own and never read: the agent
// may end before it answers.
std::unique_ptr<RawConnection> SendSignIn(const char* host, int port, const std::string& email,
                                          const std::string& password, const std::string& cookie = "") {
  const std::string body = ToJson(JsonValue(JsonObject{{"email", email}, {"password", password}})).value_or("");
  std::string request = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  auto connection = std::make_unique<RawConnection>(port, host);
  EXPECT_TRUE(connection->Send(request + "\r\n" + body));
  return connection;
}

bool HasSanitizerReport(const std::string& output) {
  return output.find("Sanitizer") != std::string::npos || output.find("runtime error") != std::string::npos;
}

// What stops the agent: a termination signal, or the panel's quit route.
enum class StopBy { kSignal, kQuit };

class AgentStopTest : public ::testing::TestWithParam<StopBy> {};

TEST_P(AgentStopTest, StopsCleanlyWhileTheAccountServiceHangsAndKeepsThePendingEvent) {
  Result<EmulatedAccount> account = EmulatedAccount::Start("doğru şifre");
  ASSERT_TRUE(account) << account.error().message();
  HungStore hung;

  // A first run signs in, so that the next one holds a stored session.
  Agent agent(kLocalHost, AccountEnv(*account, account->store->Host()));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Client().Post("/api/login", {{"email", account->email}, {"password", "doğru şifre"}}).status, 200);
  agent.Stop();

  // The next run finds an unpublished event and a store that never answers:
  // publishing it waits, and so does a sign-in (its printer list) and the
  // two reloads queued behind it on the account thread.
  const std::string pending = PendingFileWithOneEvent();
  ASSERT_TRUE(WriteFileAtomic(agent.DataFile("pending_events.json"), pending).ok());
  agent.UseEnv(AccountEnv(*account, hung.Host()));
  ASSERT_TRUE(agent.Start());
  std::unique_ptr<RawConnection> sign_in = SendSignIn(kLocalHost, agent.Port(), account->email, "doğru şifre");
  // The publisher's write and the sign-in's printer list.
  ASSERT_TRUE(Eventually([&] { return hung.Accepted() >= 2; }, kWithin));
  EXPECT_EQ(agent.Client().Post("/api/reload", {}).status, 200);
  EXPECT_EQ(agent.Client().Post("/api/reload", {}).status, 200);

  if (GetParam() == StopBy::kSignal) {
    ASSERT_EQ(::kill(agent.Process().Pid(), SIGTERM), 0);
  } else {
    EXPECT_EQ(agent.Client().Post("/api/quit", {}).status, 200);
  }
  // The outcome, not the time: a stop that waited for the store would still
  // be waiting (its requests give up after 30 s, a stop after each).
  Result<int> ended = agent.Process().Wait(kWithin);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 0) << agent.Output();
  EXPECT_FALSE(HasSanitizerReport(agent.Output())) << agent.Output();
  // Imported into the database at the start, and still in its outbox.
  std::vector<Event> kept;
  Result<Database> db = Database::Open(agent.DataFile("vigla.db"), {.read_only = true});
  ASSERT_TRUE(db) << db.error().message();
  Result<Statement> rows = Statement::Prepare(*db, "SELECT event FROM outbox");
  ASSERT_TRUE(rows) << rows.error().message();
  for (Result<bool> row = rows->Step(); row && *row; row = rows->Step()) {
    if (std::optional<Event> event = DecodePendingEvent(rows->Text(0), "")) kept.push_back(*event);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].printer_id, "printer-1");
  EXPECT_EQ(kept[0].body, "Benchy · 12.3 g");
}

INSTANTIATE_TEST_SUITE_P(SignalAndQuit, AgentStopTest, ::testing::Values(StopBy::kSignal, StopBy::kQuit));

TEST(AgentHttpTest, PanelLoginIsAnsweredWhileAccountWorkHangsAndAFloodOfWrongOnesIsTurnedAway) {
  Result<EmulatedAccount> account = EmulatedAccount::Start("doğru şifre");
  ASSERT_TRUE(account) << account.error().message();
  HungStore hung;
  Agent agent(kNetworkHost, AccountEnv(*account, hung.Host()));
  ASSERT_TRUE(agent.Start());
  PanelClient owner = agent.Client("127.0.0.1");
  PanelReply setup =
      owner.Post("/api/panel/setup", {{"code", agent.PrintedSetupCode()}, {"password", "panel şifresi"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  owner.KeepCookie(setup);

  // The account thread hangs on the store: a sign-in waits for its printer
  // list, two reloads wait behind it.
  const std::string cookie = setup.headers.at("set-cookie");
  std::unique_ptr<RawConnection> sign_in =
      SendSignIn(kNetworkHost, agent.Port(), account->email, "doğru şifre", cookie.substr(0, cookie.find(';')));
  ASSERT_TRUE(Eventually([&] { return hung.Accepted() >= 1; }, kWithin));
  EXPECT_EQ(owner.Post("/api/reload", {}).status, 200);
  EXPECT_EQ(owner.Post("/api/reload", {}).status, 200);

  // Wrong passwords sent together from one address: none of them gets past
  // the limit by being judged late.
  constexpr int kFlood = 40;
  std::vector<long> statuses(kFlood);
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      statuses[i] =
          agent.Client("127.0.0.3").Post("/api/panel/login", {{"password", "yanlış " + std::to_string(i)}}).status;
    });
  }
  PanelClient other = agent.Client("127.0.0.4");
  PanelReply login = other.Post("/api/panel/login", {{"password", "panel şifresi"}});
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(login.status, 200) << login.body;
  int wrong = 0;
  for (long status : statuses) {
    EXPECT_TRUE(status == 401 || status == 429 || status == 503) << status;
    wrong += status == 401;
  }
  // The flood and what follows from that address get exactly the limit's
  // eight wrong answers, then 429, the right password too.
  for (int i = 0; i < kFlood && wrong < static_cast<int>(PanelAccess::kMaxFailures); ++i) {
    const long status = agent.Client("127.0.0.3").Post("/api/panel/login", {{"password", "yanlış"}}).status;
    ASSERT_EQ(status, 401);
    ++wrong;
  }
  EXPECT_EQ(wrong, static_cast<int>(PanelAccess::kMaxFailures));
  EXPECT_EQ(agent.Client("127.0.0.3").Post("/api/panel/login", {{"password", "panel şifresi"}}).status, 429);

  ASSERT_EQ(::kill(agent.Process().Pid(), SIGTERM), 0);
  Result<int> ended = agent.Process().Wait(kWithin);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 0) << agent.Output();
}

// A connection to the agent's panel from a chosen loopback address.
class Flooder {
 public:
  Flooder(const std::string& from, const std::string& to, int port) {
    const LoopbackConnection connection = ConnectFrom(from, to, port);
    fd_ = connection.fd;
    connected_ = connection.connected;
  }
  ~Flooder() { ::close(fd_); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the agent wrote until it closed the connection, or until 60 s of
  // silence.
  std::string Reply() {
    std::string reply;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return reply;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return reply;
      reply.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sets the panel password with the printed code; the client keeps the session.
PanelClient SetUpOwner(Agent& agent, const std::string& from) {
  PanelClient owner = agent.Client(from);
  PanelReply setup =
      owner.Post("/api/panel/setup", {{"code", agent.PrintedSetupCode()}, {"password", "uzun-bir-sifre"}});
  EXPECT_EQ(setup.status, 200) << setup.body;
  owner.KeepCookie(setup);
  return owner;
}

TEST(AgentHttpTest, HostsHoldingEverySlotLeaveTheOwnerAndItsSessionIn) {
  ASSERT_TRUE(RaiseOpenFileLimit().ok());
  Agent agent(kNetworkHost);
  ASSERT_TRUE(agent.Start());
  PanelClient owner = SetUpOwner(agent, "127.0.0.3");
  // Eight addresses open all they may and say nothing.
  std::vector<std::unique_ptr<Flooder>> idle;
  for (int a = 1; a <= 8; ++a) {
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<Flooder>("127.0.40." + std::to_string(a), kNetworkHost, agent.Port()));
    }
  }
  EXPECT_EQ(owner.Call("GET", "/api/status").status, 200);
  PanelReply login = agent.Client("127.0.41.1").Post("/api/panel/login", {{"password", "uzun-bir-sifre"}});
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_TRUE(agent.Process().Running());
}

TEST(AgentHttpTest, TheOwnersPasswordIsJudgedWhileManyAddressesKeepGuessing) {
  Agent agent(kNetworkHost);
  ASSERT_TRUE(agent.Start());
  SetUpOwner(agent, "127.0.0.3");
  // Each guesser on a network of its own, so that the limits per network do
  // not end the flood: its first guesses rank as any newcomer's, and only
  // an address that gave the right password before goes ahead of them.
  std::atomic<bool> done = false;
  std::atomic<int> turned_away = 0;
  std::vector<std::thread> guessers;
  for (int a = 0; a < 50; ++a) {
    guessers.emplace_back([&, a] {
      PanelClient guesser = agent.Client("127." + std::to_string(10 + a) + ".0.1");
      while (!done) {
        if (guesser.Post("/api/panel/login", {{"password", "tahmin"}}).status == 503) ++turned_away;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return turned_away > 0; }));
  for (int i = 0; i < 3; ++i) {
    PanelReply login = agent.Client("127.0.0.3").Post("/api/panel/login", {{"password", "uzun-bir-sifre"}});
    EXPECT_EQ(login.status, 200) << login.body;
  }
  done = true;
  for (std::thread& t : guessers) t.join();
}

TEST(AgentHttpTest, BigBodiesAndHeadersOfManyFieldsAreRefusedBeforeTheyAreRead) {
  ASSERT_TRUE(RaiseOpenFileLimit().ok());
  Agent agent(kNetworkHost);
  ASSERT_TRUE(agent.Start());
  const std::string head =
      std::string("POST /api/panel/login HTTP/1.1\r\nHost: ") + kNetworkHost + "\r\n" + MarkerHeader() + "\r\n";
  std::string fields;
  for (int i = 0; i < 4100; ++i) fields += "a:\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a body of 1 MiB", head + "Content-Length: 1048576\r\n\r\n" + std::string(4096, '{'), "HTTP/1.1 413"},
      {"4,100 empty fields", head + fields + "\r\n", "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    // From eight addresses, all the connections each may have.
    std::vector<std::unique_ptr<Flooder>> flood;
    for (int a = 1; a <= 8; ++a) {
      for (int i = 0; i < 64; ++i) {
        flood.push_back(std::make_unique<Flooder>("127.0.42." + std::to_string(a), kNetworkHost, agent.Port()));
        flood.back()->Send(c.request);
      }
    }
    for (auto& f : flood) ASSERT_EQ(f->Reply().substr(0, 12), c.status) << c.what;
  }
  EXPECT_TRUE(agent.Process().Running());
}

TEST(AgentHttpTest, SetupCodesFromManyAddressesAreJudgedTwentyTimesInAll) {
  Agent agent(kNetworkHost);
  ASSERT_TRUE(agent.Start());
  const std::string code = agent.PrintedSetupCode();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  int judged = 0, held = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0." + std::to_string(50 + i / 100) + "." + std::to_string(1 + i % 100);
    PanelReply r = agent.Client(from).Post("/api/panel/setup", {{"code", wrong}, {"password", "uzun-bir-sifre"}});
    if (r.status == 401) ++judged;
    if (r.status == 429) ++held;
  }
  EXPECT_EQ(judged, 20);
  EXPECT_EQ(held, 280);
  EXPECT_EQ(agent.SavedSettings().setup_code, code);  // never replaced
  EXPECT_NE(agent.Log().find("Hatalı kurulum kodu: 127.0.50.0/24 ağından (bu ağdan 20, toplam 20)"), std::string::npos)
      << agent.Log();
  // The owner on the machine itself finishes the setup all the same.
  PanelReply owner =
      agent.Client("127.0.0.1").Post("/api/panel/setup", {{"code", code}, {"password", "uzun-bir-sifre"}});
  EXPECT_EQ(owner.status, 200) << owner.body;
}

// One host may take any number of addresses of its IPv6 /64: here forty of
// one are given to this namespace's loopback, and two of another.
TEST(AgentHttpTest, PasswordGuessesFromOneIpv6NetworkAreLimitedTogether) {
  const std::string add =
      "for a in $(seq 1 40 | xargs printf '2001:db8:64::%x ') 2001:db8:65::1 2001:db8:65::2; do "
      "ip -6 addr replace $a/128 dev lo nodad || exit 1; done 2>/dev/null";
  if (std::system(add.c_str()) != 0) GTEST_SKIP() << "no right to add IPv6 addresses to the loopback";
  Agent agent("::");
  ASSERT_TRUE(agent.Start());
  const std::string base = "http://[::1]:" + std::to_string(agent.Port());
  PanelClient owner(base, "::1");
  ASSERT_EQ(owner.Post("/api/panel/setup", {{"code", agent.PrintedSetupCode()}, {"password", "uzun-bir-sifre"}}).status,
            200);
  int judged = 0, limited = 0;
  for (int i = 1; i <= 40; ++i) {
    PanelClient guesser(base, fmt::format("2001:db8:64::{:x}", i));
    const long status = guesser.Post("/api/panel/login", {{"password", "tahmin"}}).status;
    if (status == 401) ++judged;
    if (status == 429) ++limited;
  }
  EXPECT_EQ(judged, static_cast<int>(PanelAccess::kMaxNetworkFailures));
  EXPECT_EQ(limited, 40 - static_cast<int>(PanelAccess::kMaxNetworkFailures));
  // Another network's guesses, and the owner's password, are judged.
  EXPECT_EQ(PanelClient(base, "2001:db8:65::1").Post("/api/panel/login", {{"password", "tahmin"}}).status, 401);
  EXPECT_EQ(PanelClient(base, "2001:db8:65::2").Post("/api/panel/login", {{"password", "uzun-bir-sifre"}}).status, 200);
}

}  // namespace
}  // namespace vigla
