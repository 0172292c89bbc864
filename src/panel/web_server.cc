#include "panel/web_server.h"

#include "account/firebase.h"
#include "account/password_hash.h"
#include "base/browser.h"
#include "base/num.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "base/version.h"
#include "core/supervisor.h"
#include "panel/page.h"
#include "panel/request_marker.h"

namespace vigla {
namespace {

constexpr const char* kTooManyAttempts = "Çok fazla deneme. 5 dakika bekleyin.";
constexpr const char* kBusy = "Sunucu meşgul, biraz sonra tekrar deneyin.";

bool IsPublicPath(std::string_view path) {
  return path == "/" || path == "/api/panel" || path == "/api/panel/login" || path == "/api/panel/setup";
}

void SetSecurityHeaders(PanelResponse& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Frame-Options", "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
}

JsonObject Ok() { return JsonObject{{"ok", JsonValue(true)}}; }
JsonObject ErrorReply(std::string text) { return JsonObject{{"error", JsonValue(std::move(text))}}; }

// An attempt at a password or code, from its begin to its end; counted as
// a failure only when Failed was called.
class AttemptScope {
 public:
  AttemptScope(PanelAccess& access, std::string address) : access_(access), address_(std::move(address)) {
    refusal_ = access_.BeginAttempt(address_);
  }
  ~AttemptScope() {
    if (refusal_ == PanelAccess::Refusal::kNone) access_.EndAttempt(address_, failed_);
  }
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;

  PanelAccess::Refusal refusal() const { return refusal_; }
  void Failed() { failed_ = true; }

 private:
  PanelAccess& access_;
  const std::string address_;
  PanelAccess::Refusal refusal_;
  bool failed_ = false;
};

PanelResponse Busy(const PanelRequest& request) {
  return writeJSON(request, http::status::service_unavailable, JsonObject{{"error", JsonValue(kBusy)}});
}

// The answer to an attempt that may not begin.
PanelResponse Refused(const PanelRequest& request, PanelAccess::Refusal refusal) {
  if (refusal == PanelAccess::Refusal::kBusy) return Busy(request);
  return writeJSON(request, http::status::too_many_requests, JsonObject{{"error", JsonValue(kTooManyAttempts)}});
}

std::string_view PathOf(const PanelRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

}  // namespace

webServer::webServer(Supervisor& sup, WorkerPool& password_checks, asio::any_io_executor status_builder,
                     const Clock& clock, std::function<void()> quit, std::string setup_code_command)
    : sup_(sup),
      password_checks_(password_checks),
      clock_(clock),
      quit_(std::move(quit)),
      setup_code_command_(std::move(setup_code_command)),
      access_(clock),
      setup_code_(sup.settings()),
      status_(std::move(status_builder), [&sup] { return JsonReplyText(sup.Status()); }) {}

bool webServer::localOnly() const { return !sup_.settings().PanelRequiresPassword(); }

bool webServer::hostOK(const PanelRequest& request) const {
  if (!localOnly()) return true;
  auto field = request.find(http::field::host);
  std::string host = field == request.end() ? std::string() : std::string(field->value());
  if (std::optional<std::string> without_port = SplitHost(host)) host = *without_port;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "localhost";
}

bool webServer::authed(const PanelRequest& request) {
  if (localOnly()) return true;
  std::optional<std::string> token = FindCookie(request, kSessionCookie);
  return token && access_.SessionValid(*token);
}

void webServer::newSession(PanelResponse& response) {
  std::string token = access_.NewSession();
  response.insert(http::field::set_cookie,
                  std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
}

asio::awaitable<PanelResponse> webServer::ServeHTTP(PanelRequest request, std::string remote_host) {
  if (!hostOK(request)) co_return PlainError(request, http::status::forbidden, "Forbidden");
  if (request.method() == http::verb::post) {
    auto marker = request.find(kRequestMarkerHeader);
    if (marker == request.end() || marker->value() != kRequestMarkerValue) {
      co_return PlainError(request, http::status::forbidden, "Forbidden");
    }
  }
  PanelResponse response;
  if (!IsPublicPath(PathOf(request)) && !authed(request)) {
    response = writeJSON(request, http::status::unauthorized, ErrorReply("panel_login_required"));
  } else {
    response = co_await route(request, remote_host);
  }
  SetSecurityHeaders(response);
  co_return response;
}

asio::awaitable<PanelResponse> webServer::route(const PanelRequest& request, const std::string& client) {
  const std::string key = std::string(request.method_string()) + " " + std::string(PathOf(request));
  if (key == "GET /") {
    PanelResponse page(http::status::ok, request.version());
    page.set(http::field::content_type, "text/html; charset=utf-8");
    static const auto text = std::make_shared<const std::string>(kPanelPage);
    page.body() = text;
    page.prepare_payload();
    co_return page;
  }
  if (key == "GET /api/panel") co_return panelState(request);
  if (key == "POST /api/panel/setup") co_return co_await panelSetup(request, client);
  if (key == "POST /api/panel/login") co_return co_await panelLogin(request, client);
  if (key == "GET /api/status") co_return WriteSharedJSON(request, http::status::ok, co_await status_.Next());
  if (key == "POST /api/login") co_return co_await accountLogin(request, client);
  if (key == "POST /api/logout") {
    co_await RunBlocking(sup_.account_work(), [&sup = sup_] {
      sup.SignOut();
      return true;
    });
    co_return writeJSON(request, http::status::ok, Ok());
  }
  if (key == "POST /api/reload") {
    sup_.account_work().Post([&sup = sup_] { sup.ReloadPrinters(); });
    co_return writeJSON(request, http::status::ok, Ok());
  }
  if (key == "POST /api/show" && localOnly()) {
    // Starting the browser does not wait for it.
    openBrowser("http://127.0.0.1:" + std::to_string(sup_.settings().Get().PanelPort) + "/");
    co_return writeJSON(request, http::status::ok, Ok());
  }
  if (key == "POST /api/quit" && localOnly()) {
    // The reply goes out first; the agent ends a moment later.
    auto executor = co_await asio::this_coro::executor;
    SpawnDetached(
        executor,
        [](const Clock& clock, std::function<void()> quit) -> asio::awaitable<void> {
          Timer timer(co_await asio::this_coro::executor, clock);
          co_await timer.Wait(std::chrono::milliseconds(200));
          quit();
        }(clock_, quit_),
        "Panel kapatma");
    co_return writeJSON(request, http::status::ok, Ok());
  }
  co_return PlainError(request, http::status::not_found, "404 page not found");
}

PanelResponse webServer::panelState(const PanelRequest& request) {
  const SettingsValues values = sup_.settings().Get();
  return writeJSON(request, http::status::ok,
                   JsonObject{{"authed", JsonValue(authed(request))},
                              {"passwordSet", JsonValue(!values.PanelPasswordHash.empty())},
                              {"requiresPassword", JsonValue(PanelRequiresPassword(values.PanelHost))},
                              {"setupCodeCommand", JsonValue(setup_code_command_)},
                              {"version", JsonValue(kVersion)}});
}

asio::awaitable<PanelResponse> webServer::panelSetup(const PanelRequest& request, const std::string& client) {
  Settings& settings = sup_.settings();
  if (localOnly() || !settings.Get().PanelPasswordHash.empty()) {
    co_return writeJSON(request, http::status::bad_request, ErrorReply("not_allowed"));
  }
  AttemptScope attempt(access_, client);
  if (attempt.refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.refusal());
  const JsonObject body = readBody(request);
  const std::string password = BodyText(body, "password");
  const std::string code = BodyText(body, "code");
  const std::string expected = settings.Get().SetupCode;
  if (expected.empty() || !ConstantTimeEquals(code, expected)) {
    attempt.Failed();
    if (setup_code_.WrongCode(expected)) {
      co_await RunBlocking(password_checks_, [&] {
        settings.Save();
        return true;
      });
    }
    co_return writeJSON(request, http::status::unauthorized, ErrorReply("Kurulum kodu hatalı."));
  }
  if (CodePoints(password) < 8) {
    co_return writeJSON(request, http::status::bad_request, ErrorReply("Panel şifresi en az 8 karakter olmalı."));
  }
  std::optional<std::string> hash = co_await TryRunBlocking(password_checks_, [&] { return HashPassword(password); });
  if (!hash) co_return Busy(request);
  bool taken = false;
  settings.Update([&](SettingsValues& v) {
    // Two setups racing with the same code: only the first one sets the password.
    if (!v.PanelPasswordHash.empty()) {
      taken = true;
      return;
    }
    v.PanelPasswordHash = *hash;
    v.SetupCode.clear();
  });
  if (taken) co_return writeJSON(request, http::status::bad_request, ErrorReply("not_allowed"));
  // Once in the panel's life: beside the checks, outside their capacity.
  co_await RunBlocking(password_checks_, [&] {
    settings.Save();
    return true;
  });
  PanelResponse response = writeJSON(request, http::status::ok, Ok());
  newSession(response);
  co_return response;
}

asio::awaitable<PanelResponse> webServer::panelLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.refusal());
  const std::string password = BodyText(readBody(request), "password");
  const std::string stored = sup_.settings().Get().PanelPasswordHash;
  std::optional<bool> right = co_await TryRunBlocking(password_checks_, [&] { return VerifyPassword(password, stored); });
  if (!right) co_return Busy(request);
  if (*right) {
    PanelResponse response = writeJSON(request, http::status::ok, Ok());
    newSession(response);
    co_return response;
  }
  attempt.Failed();
  co_return writeJSON(request, http::status::unauthorized, ErrorReply("Panel şifresi hatalı."));
}

asio::awaitable<PanelResponse> webServer::accountLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.refusal());
  const JsonObject body = readBody(request);
  const std::string email(TrimUnicodeSpace(BodyText(body, "email")));
  const std::string password = BodyText(body, "password");
  if (email.empty() || password.empty()) {
    co_return writeJSON(request, http::status::bad_request, ErrorReply("E-posta ve şifre gerekli."));
  }
  Status status = co_await RunBlocking(sup_.account_work(), [&] { return sup_.SignIn(email, password); });
  if (status.ok()) co_return writeJSON(request, http::status::ok, Ok());
  // No connection is not a wrong password: counting it would lock the user
  // out of the panel while the network is down.
  if (status.code() == ErrorCode::kNetwork) {
    co_return writeJSON(request, http::status::internal_server_error, ErrorReply(status.message()));
  }
  if (IsAuthError(status)) {
    attempt.Failed();
    co_return writeJSON(request, http::status::unauthorized, ErrorReply(status.message()));
  }
  co_return writeJSON(request, http::status::internal_server_error, ErrorReply("Giriş yapılamadı."));
}

}  // namespace vigla
