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
#include "panel/history_reply.h"
#include "panel/page.h"
#include "panel/request_marker.h"

namespace vigla {
namespace {

constexpr const char* kTooManyAttempts = "Çok fazla deneme. 5 dakika bekleyin.";
constexpr const char* kBusy = "Sunucu meşgul, biraz sonra tekrar deneyin.";
constexpr const char* kSetupCodesHeld = "Çok fazla hatalı kurulum kodu. 10 dakika bekleyin.";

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
    attempt_ = access_.BeginAttempt(address_);
  }
  ~AttemptScope() {
    if (!Refused()) access_.EndAttempt(address_, attempt_.began, failed_);
  }
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;

  bool Refused() const { return attempt_.refusal != PanelAccess::Refusal::kNone; }
  PasswordQueue::Rank Rank() const { return {attempt_.stranger, attempt_.address_failures, attempt_.network_failures}; }
  void Failed() { failed_ = true; }

 private:
  PanelAccess& access_;
  const std::string address_;
  PanelAccess::Attempt attempt_;
  bool failed_ = false;
};

// A turn in the password queue, left on every way out.
class QueueTurn {
 public:
  explicit QueueTurn(PasswordQueue& queue) : queue_(queue) {}
  ~QueueTurn() {
    if (taken_) queue_.Leave();
  }
  QueueTurn(const QueueTurn&) = delete;
  QueueTurn& operator=(const QueueTurn&) = delete;

  asio::awaitable<bool> Take(PasswordQueue::Rank rank) {
    taken_ = co_await queue_.Enter(rank);
    co_return taken_;
  }

 private:
  PasswordQueue& queue_;
  bool taken_ = false;
};

PanelResponse Busy(const PanelRequest& request) {
  return WriteJson(request, http::status::service_unavailable, JsonObject{{"error", JsonValue(kBusy)}});
}

PanelResponse TooManyAttempts(const PanelRequest& request) {
  return WriteJson(request, http::status::too_many_requests, JsonObject{{"error", JsonValue(kTooManyAttempts)}});
}

std::string_view PathOf(const PanelRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

// The reply text of a history route, read where it runs. Held in an
// optional: what a coroutine hands back must have an empty form.
asio::awaitable<std::optional<Result<std::string>>> ReadHistory(Supervisor& sup, HistoryQuery query, bool csv,
                                                                WallTime now) {
  std::optional<Result<std::string>> text;
  if (csv) {
    text.emplace(HistoryCsvText(sup, query.filter));
  } else {
    text.emplace(JsonReplyText(HistoryJson(sup, query, now)));
  }
  co_return text;
}

}  // namespace

WebServer::WebServer(Supervisor& sup, WorkerPool& password_checks, asio::any_io_executor status_builder,
                     const Clock& clock, std::function<void()> quit, SetupCodeHelp setup_code_help)
    : sup_(sup),
      password_checks_(password_checks),
      clock_(clock),
      quit_(std::move(quit)),
      setup_code_help_(std::move(setup_code_help)),
      host_names_(PanelHostNames::OfMachine()),
      access_(clock),
      setup_code_(clock),
      history_reads_(status_builder),
      status_(std::move(status_builder), [&sup] { return JsonReplyText(sup.StatusJson()); }) {}

uint64_t WebServer::BodyLimit(const PanelRequest& header) {
  if (header.method() != http::verb::post) return 0;
  const std::string_view path = PathOf(header);
  const bool reads_json = path == "/api/panel/setup" || path == "/api/panel/login" || path == "/api/login";
  // The page posts "{}" where the route reads nothing.
  constexpr uint64_t kUnreadBody = 64;
  return reads_json ? kMaxJsonBody : kUnreadBody;
}

bool WebServer::LocalOnly() const { return !sup_.GetSettings().PanelRequiresPassword(); }

bool WebServer::HostOk(const PanelRequest& request) const {
  auto field = request.find(http::field::host);
  std::string host = field == request.end() ? std::string() : std::string(field->value());
  if (std::optional<std::string> without_port = SplitHost(host)) host = *without_port;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (LocalOnly()) {
    // A panel on "::1" is also reached, and logged, there.
    return host == "127.0.0.1" || host == "localhost" || host == PanelLoopbackHost(sup_.GetSettings().Get().panel_host);
  }
  return host_names_.Allows(host, sup_.GetSettings().Get().panel_hosts);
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
  if (key == "GET /api/history" || key == "GET /api/history.csv") {
    co_return co_await History(request, key.ends_with(".csv"));
  }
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
  const bool authed = Authed(request);
  JsonObject state{{"authed", JsonValue(authed)},
                   {"passwordSet", JsonValue(!values.panel_password_hash.empty())},
                   {"requiresPassword", JsonValue(PanelRequiresPassword(values.panel_host))},
                   {"version", JsonValue(kVersion)}};
  if (values.panel_password_hash.empty()) {
    state["setupCodeCommand"] = JsonValue(authed ? setup_code_help_.with_session : setup_code_help_.without_session);
    if (!LocalOnly()) {
      JsonArray wrong;
      for (const auto& [network, count] : setup_code_.WrongByNetwork()) {
        wrong.push_back(JsonObject{{"count", JsonValue(static_cast<int64_t>(count))}, {"network", JsonValue(network)}});
      }
      state["wrongSetupCodes"] = JsonValue(std::move(wrong));
    }
  }
  if (!settings.BrokenFileNotice().empty()) state.emplace("settingsNotice", settings.BrokenFileNotice());
  return WriteJson(request, http::status::ok, std::move(state));
}

asio::awaitable<PanelResponse> WebServer::History(const PanelRequest& request, bool csv) {
  std::string_view target(request.target().data(), request.target().size());
  const size_t mark = target.find('?');
  std::optional<HistoryQuery> query = ParseHistoryQuery(
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1), clock_.WallNow());
  if (!query) co_return WriteJson(request, http::status::bad_request, ErrorReply("bad_query"));
  std::optional<Result<std::string>> read =
      co_await asio::co_spawn(history_reads_, ReadHistory(sup_, *query, csv, clock_.WallNow()), asio::use_awaitable);
  Result<std::string>& text = *read;
  if (!text) co_return WriteJson(request, http::status::internal_server_error, ErrorReply(text.error().message()));
  PanelResponse reply(http::status::ok, request.version());
  reply.set(http::field::content_type, csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
  if (csv) reply.set(http::field::content_disposition, "attachment; filename=\"vigla-gecmis.csv\"");
  reply.body() = std::make_shared<const std::string>(std::move(*text));
  reply.prepare_payload();
  co_return reply;
}

asio::awaitable<PanelResponse> WebServer::PanelSetup(const PanelRequest& request, const std::string& client) {
  Settings& settings = sup_.GetSettings();
  if (LocalOnly() || !settings.Get().panel_password_hash.empty()) {
    co_return WriteJson(request, http::status::bad_request, ErrorReply("not_allowed"));
  }
  AttemptScope attempt(access_, client);
  if (attempt.Refused()) co_return TooManyAttempts(request);
  const JsonObject body = ReadBody(request);
  const std::string password = BodyText(body, "password");
  const std::string code = BodyText(body, "code");
  const std::string expected = settings.Get().setup_code;
  switch (setup_code_.Judge(client, code, expected)) {
    case SetupCodeGuard::Verdict::kHeld:
      co_return WriteJson(request, http::status::too_many_requests, ErrorReply(kSetupCodesHeld));
    case SetupCodeGuard::Verdict::kWrong:
      attempt.Failed();
      co_return WriteJson(request, http::status::unauthorized, ErrorReply("Kurulum kodu hatalı."));
    case SetupCodeGuard::Verdict::kRight:
      break;
  }
  if (CodePoints(password) < 8) {
    co_return WriteJson(request, http::status::bad_request, ErrorReply("Panel şifresi en az 8 karakter olmalı."));
  }
  QueueTurn turn(password_queue_);
  // Turned away: counted, so that a crowd of attempts uses up its own limits.
  if (!co_await turn.Take(attempt.Rank())) {
    attempt.Failed();
    co_return Busy(request);
  }
  std::optional<std::string> hash = co_await TryRunBlocking(password_checks_, [&] { return HashPassword(password); });
  if (!hash) {
    attempt.Failed();
    co_return Busy(request);
  }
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
  access_.Trust(client);
  PanelResponse response = WriteJson(request, http::status::ok, Ok());
  NewSession(response);
  co_return response;
}

asio::awaitable<PanelResponse> WebServer::PanelLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.Refused()) co_return TooManyAttempts(request);
  const std::string password = BodyText(ReadBody(request), "password");
  const std::string stored = sup_.GetSettings().Get().panel_password_hash;
  QueueTurn turn(password_queue_);
  std::optional<bool> right;
  if (co_await turn.Take(attempt.Rank())) {
    right = co_await TryRunBlocking(password_checks_, [&] { return VerifyPassword(password, stored); });
  }
  if (!right) {
    // Turned away: counted, so that a crowd of attempts uses up its own limits.
    attempt.Failed();
    co_return Busy(request);
  }
  if (*right) {
    access_.Trust(client);
    PanelResponse response = WriteJson(request, http::status::ok, Ok());
    NewSession(response);
    co_return response;
  }
  attempt.Failed();
  co_return WriteJson(request, http::status::unauthorized, ErrorReply("Panel şifresi hatalı."));
}

asio::awaitable<PanelResponse> WebServer::AccountLogin(const PanelRequest& request, const std::string& client) {
  AttemptScope attempt(access_, client);
  if (attempt.Refused()) co_return TooManyAttempts(request);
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
