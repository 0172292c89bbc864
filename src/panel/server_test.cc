// The panel over real HTTP: a libcurl client against the server on loopback,
// with a supervisor that watches a development printer list.
#include <curl/curl.h>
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
#include "panel/request_marker.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  JsonObject json() const { return ParseJson(body).value_or(JsonValue(JsonObject{})).as_object(); }
};

const std::string kMarker = std::string(kRequestMarkerHeader) + ": " + kRequestMarkerValue;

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
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(loop_.executor(),
                   serve(std::move(*acceptor), *supervisor_, workers_, clock_, [this] { quit_ = true; }),
                   asio::detached);
  }

  Reply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
             const std::string& body = "") {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_slist* list = nullptr;
    if (!cookie_.empty()) headers.push_back("Cookie: vigla_session=" + cookie_);
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      std::string line(p, s * n);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
      }
      return s * n;
    });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << method << " " << path;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
  }

  Reply Post(const std::string& path, const JsonObject& body, std::vector<std::string> headers = {kMarker}) {
    return Call("POST", path, std::move(headers), ToJson(JsonValue(body)).value());
  }

  // Keeps the session cookie of a successful setup or login.
  void KeepCookie(const Reply& reply) {
    std::string cookie = reply.headers.count("set-cookie") ? reply.headers.at("set-cookie") : "";
    RE2::PartialMatch(cookie, "vigla_session=([^;]+)", &cookie_);
  }

  TempDir data_;
  ScopedEnv data_env_{"VIGLA_DATA_DIR", data_.path()};
  FakeClock clock_;
  Settings settings_{SettingsValues{}};
  Vault vault_{data_.File("vault.json"), MachineIdentity{{}, [] { return std::string("test-host"); }}};
  EventHub hub_{data_.File("seen_events.json"), clock_, [](const Event&, std::stop_token) {}};
  WorkerPool workers_{2};
  EventLoop loop_{1};
  std::unique_ptr<Firebase> fb_;
  std::unique_ptr<Supervisor> supervisor_;
  int port_ = 0;
  std::string cookie_;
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
    Reply r = Call("GET", "/api/panel", {std::string("Host: ") + c.host});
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
  Reply unknown = Call("GET", "/api/status/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(PanelServerTest, EveryPostNeedsTheMarkerAndRepliesCarryTheSecurityHeaders) {
  Start("0.0.0.0");
  Reply bare = Post("/api/panel/login", {{"password", JsonValue("x")}}, {});
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "Forbidden\n");
  Reply wrong = Post("/api/panel/login", {{"password", JsonValue("x")}}, {"X-Vigla: 2"});
  EXPECT_EQ(wrong.status, 403);

  Reply page = Call("GET", "/");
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
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json(), (JsonObject{{"error", JsonValue("panel_login_required")}})) << path;
  }
  cookie_ = "forged-session";
  EXPECT_EQ(Call("GET", "/api/status").status, 401);
}

TEST_F(PanelServerTest, SetupWithTheCodeCreatesThePasswordOnce) {
  Start("0.0.0.0");
  Reply bad_code = Post("/api/panel/setup", {{"code", JsonValue("111111")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(bad_code.status, 401);
  EXPECT_EQ(TextMember(bad_code.json(), "error"), "Kurulum kodu hatalı.");
  EXPECT_EQ(TextMember(Post("/api/panel/setup", {{"code", JsonValue(" 042042")}, {"password", JsonValue("x")}}).json(),
                       "error"),
            "Kurulum kodu hatalı.");  // the code is compared as sent

  Reply short_pw = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİ")}});
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(TextMember(short_pw.json(), "error"), "Panel şifresi en az 8 karakter olmalı.");

  Reply ok = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİŞ")}});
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
  Reply limited = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(TextMember(limited.json(), "error"), "Çok fazla deneme. 5 dakika bekleyin.");
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("longenough")}}).status, 429);
  clock_.Advance(5min);
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
}

TEST_F(PanelServerTest, PanelLoginChecksThePassword) {
  Start("0.0.0.0");
  Reply before = Post("/api/panel/login", {{"password", JsonValue("")}});
  EXPECT_EQ(before.status, 401);  // no password set yet: every attempt fails
  EXPECT_EQ(TextMember(before.json(), "error"), "Panel şifresi hatalı.");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("doğru şifre")}}).status,
            200);
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("yanlış şifre")}}).status, 401);
  Reply ok = Post("/api/panel/login", {{"password", JsonValue("doğru şifre")}});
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
  Reply refused = Post("/api/login", {{"email", JsonValue(email)}, {"password", JsonValue("pass word 2")}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(TextMember(refused.json(), "error").empty());
  Reply ok = Post("/api/login", {{"email", JsonValue("  " + email + " ")}, {"password", JsonValue("pass word 1")}});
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
    Reply r = Post("/api/login", {{"email", JsonValue("a@b.cc")}, {"password", JsonValue("secret")}});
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
  Reply r = Call("GET", "/api/panel", {"X-Padding: " + std::string(40000, 'a')});
  EXPECT_EQ(r.status, 431);
}

}  // namespace
}  // namespace vigla
