#include "panel/web_server.h"

#include "account/firebase.h"
#include "account/password_hash.h"
#include "base/browser.h"
#include "base/num.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "base/version.h"
#include "core/supervisor.h"
#include "net/panel_url.h"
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

  PanelAccess::Refusal Refusal() const { return refusal_; }
  void Failed() { failed_ = true; }

 private:
  PanelAccess& access_;
  const std::string address_;
  PanelAccess::Refusal refusal_;
  bool failed_ = false;
};

PanelResponse Busy(const PanelRequest& request) {
  return WriteJson(request, http::status::service_unavailable, JsonObject{{"error", JsonValue(kBusy)}});
}

// The answer to an attempt that may not begin.
PanelResponse Refused(const PanelRequest& request, PanelAccess::Refusal refusal) {
  if (refusal == PanelAccess::Refusal::kBusy) return Busy(request);
  return WriteJson(request, http::status::too_many_requests, JsonObject{{"error", JsonValue(kTooManyAttempts)}});
}

std::string_view PathOf(const PanelRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

}  // namespace

WebServer::WebServer(Supervisor& sup, WorkerPool& password_checks, asio::any_io_executor status_builder,
                     const Clock& clock, std::function<void()> quit, std::string setup_code_command)
    : sup_(sup),
      password_checks_(password_checks),
      clock_(clock),
      quit_(std::move(quit)),
      setup_code_command_(std::move(setup_code_command)),
      access_(clock),
      setup_code_(sup.GetSettings()),
      status_(std::move(status_builder), [&sup] { return JsonReplyText(sup.StatusJson()); }) {}

bool WebServer::LocalOnly() const { return !sup_.GetSettings().PanelRequiresPassword(); }

bool WebServer::HostOk(const PanelRequest& request) const {
  if (!LocalOnly()) return true;
  auto field = request.find(http::field::host);
  std::string host = field == request.end() ? std::string() : std::string(field->value());
  if (std::optional<std::string> without_port = SplitHost(host)) host = *without_port;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A panel on "::1" is also reached, and logged, there.
  return host == "127.0.0.1" || host == "localhost" || host == PanelLoopbackHost(sup_.GetSettings().Get().panel_host);
}

bool WebServer::Authed(const PanelRequest& request) {
  if (LocalOnly()) return true;
  std::optional<std::string> token = FindCookie(request, kSessionCookie);
  return token && access_.SessionValid(*token);
}

void WebServer::NewSession(PanelResponse& response) {
  std::string token = access_.NewSession();
  response.insert(http::field::set_cookie,
                  std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
}

asio::awaitable<PanelResponse> WebServer::ServeHTTP(PanelRequest request, std::string remote_host) {
  if (!HostOk(request)) co_return PlainError(request, http::status::forbidden, "Forbidden");
  if (request.method() == http::verb::post) {
    auto marker = request.find(kRequestMarkerHeader);
    if (marker == request.end() || marker->value() != kRequestMarkerValue) {
      co_return PlainError(request, http::status::forbidden, "Forbidden");
    }
  }
  PanelResponse response;
  if (!IsPublicPath(PathOf(request)) && !Authed(request)) {
    response = WriteJson(request, http::status::unauthorized, ErrorReply("panel_login_required"));
  } else {
    response = co_await Route(request, remote_host);
  }
  SetSecurityHeaders(response);
  co_return response;
}

asio::awaitable<PanelResponse> WebServer::Route(const PanelRequest& request, const std::string& client) {
  const std::string key = std::string(request.method_string()) + " " + std::string(PathOf(request));
  if (key == "GET /") {
    PanelResponse page(http::status::ok, request.version());
    page.set(http::field::content_type, "text/html; charset=utf-8");
    static const auto kText = std::make_shared<const std::string>(kPanelPage);
    page.body() = kText;
    page.prepare_payload();
    co_return page;
  }
  if (key == "GET /api/panel") co_return PanelState(request);
  if (key == "POST /api/panel/setup") co_return co_await PanelSetup(request, client);
  if (key == "POST /api/panel/login") co_return co_await PanelLogin(request, client);
  if (key == "GET /api/status") co_return WriteSharedJSON(request, http::status::ok, co_await status_.Next());
  if (key == "POST /api/login") co_return co_await AccountLogin(request, client);
  if (key == "POST /api/logout") {
    Status signed_out = co_await RunBlocking(sup_.AccountWork(), [&sup = sup_] { return sup.SignOut(); });
    if (!signed_out.ok()) {
      co_return WriteJson(request, http::status::internal_server_error, ErrorReply(signed_out.message()));
    }
    co_return WriteJson(request, http::status::ok, Ok());
  }
  if (key == "POST /api/reload") {
    sup_.AccountWork().Post([&sup = sup_] { sup.ReloadPrinters(); });
    co_return WriteJson(request, http::status::ok, Ok());
  }
  if (key == "POST /api/show" && LocalOnly()) {
    // Starting the browser does not wait for it.
    const SettingsValues values = sup_.GetSettings().Get();
    OpenBrowser(PanelUrl(PanelLoopbackHost(values.panel_host), values.panel_port));
    co_return WriteJson(request, http::status::ok, Ok());
  }
  if (key == "POST /api/quit" && LocalOnly()) {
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
    co_return WriteJson(request, http::status::ok, Ok());
  }
  co_return PlainError(request, http::status::not_found, "404 page not found");
}

PanelResponse WebServer::PanelState(const PanelRequest& request) {
  const Settings& settings = sup_.GetSettings();
  const SettingsValues values = settings.Get();
  JsonObject state{{"authed", JsonValue(Authed(request))},
                   {"passwordSet", JsonValue(!values.panel_password_hash.empty())},
                   {"requiresPassword", JsonValue(PanelRequiresPassword(values.panel_host))},
                   {"setupCodeCommand", JsonValue(setup_code_command_)},
                   {"version", JsonValue(kVersion)}};
  if (!settings.BrokenFileNotice().empty()) state.emplace("settingsNotice", settings.BrokenFileNotice());
  return WriteJson(request, http::status::ok, std::move(state));
}

asio::awaitable<PanelResponse> WebServer::PanelSetup(const PanelRequest& request, const std::string& client) {
  Settings& settings = sup_.GetSettings();
  if (LocalOnly() || !settings.Get().panel_password_hash.empty()) {
    co_return WriteJson(request, http::status::bad_request, ErrorReply("not_allowed"));
  }
  AttemptScope attempt(access_, client);
  if (attempt.Refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.Refusal());
  const JsonObject body = ReadBody(request);
  const std::string password = BodyText(body, "password");
  const std::string code = BodyText(body, "code");
  const std::string expected = settings.Get().setup_code;
  if (expected.empty() || !ConstantTimeEquals(code, expected)) {
    attempt.Failed();
    // The new code stands in memory even when the file keeps the old one
    // (the failure is logged): the answer is the same either way.
    if (setup_code_.WrongCode(expected)) {
      co_await RunBlocking(password_checks_, [&] { return settings.SaveForPanel().ok(); });
    }
    co_return WriteJson(request, http::status::unauthorized, ErrorReply("Kurulum kodu hatalı."));
  }
  if (CodePoints(password) < 8) {
    co_return WriteJson(request, http::status::bad_request, ErrorReply("Panel şifresi en az 8 karakter olmalı."));
  }
  std::optional<std::string> hash = co_await TryRunBlocking(password_checks_, [&] { return HashPassword(password); });
  if (!hash) co_return Busy(request);
  bool taken = false;
  settings.Update([&](SettingsValues& v) {
    // Two setups racing with the same code: only the first one sets the password.
    if (!v.panel_password_hash.empty()) {
      taken = true;
      return;
    }
    v.panel_password_hash = *hash;
    v.setup_code.clear();
  });
  if (taken) co_return WriteJson(request, http::status::bad_request, ErrorReply("not_allowed"));
  // Once in the panel's life: beside the checks, outside their capacity.
  Status saved = co_await RunBlocking(password_checks_, [&] { return settings.SaveForPanel(); });
  if (!saved.ok()) {
    // A password the file does not hold would be gone at the next start,
    // with the code that could set it again: the setup is undone, so that
    // the same code can be tried once more.
    settings.Update([&](SettingsValues& v) {
      v.panel_password_hash.clear();
      v.setup_code = expected;
    });
    co_return WriteJson(request, http::status::internal_server_error, ErrorReply(saved.message()));
  }
  PanelResponse response = WriteJson(request, http::status::ok, Ok());
  NewSession(response);
  co_return response;
}

asio::awaitable<PanelResponse> WebServer::PanelLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.Refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.Refusal());
  const std::string password = BodyText(ReadBody(request), "password");
  const std::string stored = sup_.GetSettings().Get().panel_password_hash;
  std::optional<bool> right =
      co_await TryRunBlocking(password_checks_, [&] { return VerifyPassword(password, stored); });
  if (!right) co_return Busy(request);
  if (*right) {
    PanelResponse response = WriteJson(request, http::status::ok, Ok());
    NewSession(response);
    co_return response;
  }
  attempt.Failed();
  co_return WriteJson(request, http::status::unauthorized, ErrorReply("Panel şifresi hatalı."));
}

asio::awaitable<PanelResponse> WebServer::AccountLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.Refusal() != PanelAccess::Refusal::kNone) co_return Refused(request, attempt.Refusal());
  const JsonObject body = ReadBody(request);
  const std::string email(TrimUnicodeSpace(BodyText(body, "email")));
  const std::string password = BodyText(body, "password");
  if (email.empty() || password.empty()) {
    co_return WriteJson(request, http::status::bad_request, ErrorReply("E-posta ve şifre gerekli."));
  }
  Status status = co_await RunBlocking(sup_.AccountWork(), [&] { return sup_.SignIn(email, password); });
  if (status.ok()) co_return WriteJson(request, http::status::ok, Ok());
  // Only a refused e-mail and password counts: an outage of the network or
  // of the service, a rate limit of the service or a settings file that
  // could not record the user would otherwise lock the user out of the
  // panel for nothing they typed.
  if (status.code() == ErrorCode::kCredentials) attempt.Failed();
  if (IsAuthError(status)) co_return WriteJson(request, http::status::unauthorized, ErrorReply(status.message()));
  if (status.code() == ErrorCode::kUnavailable) {
    co_return WriteJson(request, http::status::service_unavailable, ErrorReply(status.message()));
  }
  if (status.code() == ErrorCode::kNetwork || status.code() == ErrorCode::kIo) {
    co_return WriteJson(request, http::status::internal_server_error, ErrorReply(status.message()));
  }
  co_return WriteJson(request, http::status::internal_server_error, ErrorReply("Giriş yapılamadı."));
}

}  // namespace vigla
