// The panel over real HTTP: a libcurl client against the server on loopback,
// with a supervisor that watches a development printer list.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <thread>

#include "account/firebase.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "core/supervisor.h"
#include "events/event_hub.h"
#include "panel/http_server.h"
#include "panel/testing/panel_client.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

class PanelServerTest : public ::testing::Test {
 protected:
  void SetUp() override { setupLog(); }

  ~PanelServerTest() override {
    if (supervisor_) supervisor_->Stop();
    loop_.Stop();
  }

  // Starts the panel with the given panel host in the settings (it always
  // listens on 127.0.0.1 here) and the account client's configuration.
  void Start(const std::string& panel_host, FirebaseConfig config = {}) {
    settings_.Update([&](SettingsValues& v) {
      v.PanelHost = panel_host;
      CompleteSettings(v);
      v.SetupCode = "042042";
      if (!PanelRequiresPassword(panel_host)) v.SetupCode.clear();
    });
    fb_ = std::make_unique<Firebase>(config, vault_, clock_);
    supervisor_ = std::make_unique<Supervisor>(
        settings_, *fb_, hub_, [](const PrinterInfo&) -> std::shared_ptr<Monitor> { return nullptr; },
        loop_.executor(), workers_, clock_);
    Result<asio::ip::tcp::acceptor> acceptor = ListenPanel(loop_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    client_ = std::make_unique<PanelClient>("http://127.0.0.1:" +
                                            std::to_string(acceptor->local_endpoint().port()));
    asio::co_spawn(loop_.executor(),
                   serve(std::move(*acceptor), *supervisor_, workers_, status_builder_.executor(), clock_,
                         [this] { quit_ = true; }),
                   asio::detached);
  }

  PanelReply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {}) {
    return client_->Call(method, path, std::move(headers));
  }
  PanelReply Post(const std::string& path, const JsonObject& body,
                  std::vector<std::string> headers = {MarkerHeader()}) {
    return client_->Post(path, body, std::move(headers));
  }
  void KeepCookie(const PanelReply& reply) { client_->KeepCookie(reply); }

  TempDir data_;
  ScopedEnv data_env_{"VIGLA_DATA_DIR", data_.path()};
  FakeClock clock_;
  Settings settings_{SettingsValues{}};
  Vault vault_{data_.File("vault.json"), MachineIdentity{{}, [] { return std::string("test-host"); }}};
  EventHub hub_{data_.File("seen_events.json"), clock_, [](const Event&, std::stop_token) {}};
  EventLoop loop_{1};
  // After the loop: joined first, so no password work finishes onto a loop
  // that is gone.
  WorkerPool workers_{2};
  std::unique_ptr<Firebase> fb_;
  std::unique_ptr<Supervisor> supervisor_;
  // After the supervisor: joined before it goes, so no build reads a
  // supervisor that is gone.
  WorkerPool status_builder_{1};
  std::unique_ptr<PanelClient> client_;
  std::atomic<bool> quit_ = false;
};

TEST_F(PanelServerTest, LocalOnlyPanelChecksTheHostAndNeedsNoPassword) {
  Start("127.0.0.1");
  struct Case {
    const char* host;
    long status;
  } cases[] = {{"LocalHost:8765", 200}, {"127.0.0.1", 200}, {"localhost", 200},
               {"192.168.1.5:8765", 403}, {"printer-farm.lan", 403}, {"[::1]:8765", 403}};
  for (const Case& c : cases) {
    PanelReply r = Call("GET", "/api/panel", {std::string("Host: ") + c.host});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.headers.count("x-frame-options"), 0u);
    }
  }
  JsonObject state = Call("GET", "/api/panel").json();
  EXPECT_FALSE(BoolMember(state, "requiresPassword"));
  EXPECT_TRUE(BoolMember(state, "authed"));
  EXPECT_EQ(TextMember(state, "version"), "0.4.0");
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}}).json(),
            (JsonObject{{"error", JsonValue("not_allowed")}}));
  PanelReply unknown = Call("GET", "/api/status/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(PanelServerTest, EveryPostNeedsTheMarkerAndRepliesCarryTheSecurityHeaders) {
  Start("0.0.0.0");
  PanelReply bare = Post("/api/panel/login", {{"password", JsonValue("x")}}, {});
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "Forbidden\n");
  PanelReply wrong = Post("/api/panel/login", {{"password", JsonValue("x")}}, {"X-Vigla: 2"});
  EXPECT_EQ(wrong.status, 403);

  PanelReply page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Sparvel Vigla</title>"), std::string::npos);
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
}

TEST_F(PanelServerTest, NetworkPanelKeepsItsRoutesBehindASession) {
  Start("0.0.0.0");
  JsonObject state = Call("GET", "/api/panel").json();
  EXPECT_TRUE(BoolMember(state, "requiresPassword"));
  EXPECT_FALSE(BoolMember(state, "authed"));
  EXPECT_FALSE(BoolMember(state, "passwordSet"));
  for (const char* path : {"/api/status", "/api/status/", "/nothing"}) {
    PanelReply r = Call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json(), (JsonObject{{"error", JsonValue("panel_login_required")}})) << path;
  }
  client_->set_cookie("forged-session");
  EXPECT_EQ(Call("GET", "/api/status").status, 401);
}

TEST_F(PanelServerTest, SetupWithTheCodeCreatesThePasswordOnce) {
  Start("0.0.0.0");
  PanelReply bad_code =
      Post("/api/panel/setup", {{"code", JsonValue("111111")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(bad_code.status, 401);
  EXPECT_EQ(TextMember(bad_code.json(), "error"), "Kurulum kodu hatalı.");
  EXPECT_EQ(TextMember(Post("/api/panel/setup", {{"code", JsonValue(" 042042")}, {"password", JsonValue("x")}}).json(),
                       "error"),
            "Kurulum kodu hatalı.");  // the code is compared as sent

  PanelReply short_pw = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİ")}});
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(TextMember(short_pw.json(), "error"), "Panel şifresi en az 8 karakter olmalı.");

  PanelReply ok = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİŞ")}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (JsonObject{{"ok", JsonValue(true)}}));
  EXPECT_TRUE(RE2::FullMatch(ok.headers["set-cookie"],
                             "vigla_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << ok.headers["set-cookie"];
  KeepCookie(ok);
  EXPECT_EQ(Call("GET", "/api/status?x=1").status, 200);
  EXPECT_TRUE(BoolMember(Call("GET", "/api/panel").json(), "passwordSet"));

  SettingsValues saved = DecodeSettings(ReadFile(data_.File("settings.json")).value_or(""));
  EXPECT_FALSE(saved.PanelPasswordHash.empty());
  EXPECT_EQ(saved.SetupCode, "");
  EXPECT_EQ(TextMember(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("another1")}})
                           .json(),
                       "error"),
            "not_allowed");

  // A session lasts 12 hours.
  clock_.Advance(12h);
  EXPECT_EQ(Call("GET", "/api/status").status, 401);
}

TEST_F(PanelServerTest, FailedAttemptsLockTheClientOutForFiveMinutes) {
  Start("0.0.0.0");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("000000")}, {"password", JsonValue("longenough")}}).status,
              401);
  }
  PanelReply limited = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(TextMember(limited.json(), "error"), "Çok fazla deneme. 5 dakika bekleyin.");
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("longenough")}}).status, 429);
  clock_.Advance(5min);
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
}

TEST_F(PanelServerTest, PanelLoginChecksThePassword) {
  Start("0.0.0.0");
  PanelReply before = Post("/api/panel/login", {{"password", JsonValue("")}});
  EXPECT_EQ(before.status, 401);  // no password set yet: every attempt fails
  EXPECT_EQ(TextMember(before.json(), "error"), "Panel şifresi hatalı.");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("doğru şifre")}}).status,
            200);
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("yanlış şifre")}}).status, 401);
  PanelReply ok = Post("/api/panel/login", {{"password", JsonValue("doğru şifre")}});
  EXPECT_EQ(ok.status, 200);
  KeepCookie(ok);
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
}

TEST_F(PanelServerTest, AccountSignInReportsWhatWentWrong) {
  Result<AuthEmulator*> auth = AuthEmulator::Shared();
  ASSERT_TRUE(auth) << auth.error().message();
  const std::string email = AuthEmulator::NewEmail();
  ASSERT_TRUE((*auth)->CreateUser(email, "pass word 1"));
  Start("127.0.0.1", EmulatorConfig(**auth, nullptr));

  EXPECT_EQ(TextMember(Post("/api/login", {{"email", JsonValue("  ")}, {"password", JsonValue("x")}}).json(), "error"),
            "E-posta ve şifre gerekli.");
  PanelReply refused = Post("/api/login", {{"email", JsonValue(email)}, {"password", JsonValue("pass word 2")}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(TextMember(refused.json(), "error").empty());
  PanelReply ok =
      Post("/api/login", {{"email", JsonValue("  " + email + " ")}, {"password", JsonValue("pass word 1")}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(settings_.Get().Email, email);
  EXPECT_EQ(Post("/api/logout", {}).status, 200);
  EXPECT_FALSE(BoolMember(Call("GET", "/api/status").json(), "signedIn"));
}

TEST_F(PanelServerTest, SignInWithoutNetworkSaysSoAndCountsAsAFailure) {
  // The account client reports an unreachable service as a message for the
  // user, so the panel shows it like any refused sign-in.
  Start("127.0.0.1", WithEmulatorHosts(FirebaseConfig{"key", "demo-none", "", "", ""},
                                       ClosedLoopbackHost().c_str(), ClosedLoopbackHost().c_str()));
  for (int i = 0; i < 8; ++i) {
    PanelReply r = Post("/api/login", {{"email", JsonValue("a@b.cc")}, {"password", JsonValue("secret")}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(TextMember(r.json(), "error"), "İnternet bağlantısı yok.");
  }
  EXPECT_EQ(Post("/api/login", {{"email", JsonValue("a@b.cc")}, {"password", JsonValue("secret")}}).status, 429);
}

TEST_F(PanelServerTest, ShowAndQuitAreForTheLocalMachineOnly) {
  Start("0.0.0.0");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
  KeepCookie(Post("/api/panel/login", {{"password", JsonValue("longenough")}}));
  EXPECT_EQ(Post("/api/show", {}).status, 404);
  EXPECT_EQ(Post("/api/quit", {}).status, 404);
  EXPECT_FALSE(quit_);
}

TEST_F(PanelServerTest, QuitRepliesFirstAndEndsTheAgentAMomentLater) {
  Start("localhost");
  EXPECT_EQ(Post("/api/quit", {}).status, 200);
  for (int i = 0; i < 200 && clock_.PendingAlarms() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(quit_);
  clock_.Advance(200ms);
  for (int i = 0; i < 200 && !quit_; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(quit_);
}

TEST_F(PanelServerTest, OversizedHeadersAreRefusedBeforeTheRoutes) {
  Start("127.0.0.1");
  PanelReply r = Call("GET", "/api/panel", {"X-Padding: " + std::string(40000, 'a')});
  EXPECT_EQ(r.status, 431);
}

}  // namespace
}  // namespace vigla
