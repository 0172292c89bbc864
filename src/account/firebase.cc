#include "account/firebase.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/num.h"

namespace vigla {
namespace {

constexpr int64_t kDefaultLifetimeSeconds = 3600;
constexpr int64_t kExpiryMarginSeconds = 120;
// Bounds a lifetime from the service so that adding it to the clock cannot
// overflow; real lifetimes are one hour.
constexpr int64_t kMaxLifetimeSeconds = int64_t{1} << 31;

const char kSignInFailed[] = "Giriş yapılamadı.";
const char kSignInRequired[] = "Giriş gerekli.";
const char kNoConnection[] = "İnternet bağlantısı yok.";
const char kServiceUnreachable[] = "Hesap hizmetine şu an ulaşılamıyor. Biraz sonra tekrar deneyin.";

const std::map<std::string, std::string, std::less<>>& AuthMessages() {
  static const auto* messages = new std::map<std::string, std::string, std::less<>>{
      {"EMAIL_NOT_FOUND", "Bu e-posta ile kayıtlı hesap yok."},
      {"INVALID_PASSWORD", "Şifre hatalı."},
      {"INVALID_LOGIN_CREDENTIALS", "E-posta veya şifre hatalı."},
      {"USER_DISABLED", "Bu hesap devre dışı."},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {"TOKEN_EXPIRED", "Oturumun süresi doldu, tekrar giriş yapın."},
      {"INVALID_REFRESH_TOKEN", "Oturum geçersiz, tekrar giriş yapın."},
  };
  return *messages;
}

// The error code of an error reply of either service: the first word of
// error.message, "" when it has none; nullopt when the body is no such
// reply at all.
std::optional<std::string> ServiceErrorCode(std::string_view body) {
  Result<JsonValue> reply = ParseJson(body);
  if (!reply || !reply->IsObject()) return std::nullopt;
  const JsonObject* error = ObjectMember(reply->AsObject(), "error");
  if (error == nullptr) return std::nullopt;
  const std::string message = TextMember(*error, "message");
  std::string_view rest = TrimSpace(message);
  return std::string(rest.substr(0, rest.find_first_of(" \t\n\v\f\r")));
}

std::string ErrorCodeOf(std::string_view body) { return ServiceErrorCode(body).value_or(""); }

// The user's message for an error reply of either service: its code looked
// up in the table.
std::string FirebaseErr(std::string_view body) {
  auto it = AuthMessages().find(ErrorCodeOf(body));
  return it != AuthMessages().end() ? it->second : kSignInFailed;
}

// Why a sign-in reply other than 200 failed. Only the codes that judge the
// e-mail and password are wrong credentials; a 5xx or a page that is not
// the service's says nothing about them.
Status SignInRefusal(long status, std::string_view body) {
  static constexpr std::string_view kCredentialCodes[] = {"EMAIL_NOT_FOUND", "INVALID_PASSWORD",
                                                          "INVALID_LOGIN_CREDENTIALS", "USER_DISABLED"};
  const std::optional<std::string> code = ServiceErrorCode(body);
  if (status >= 500 || !code) return Error(ErrorCode::kUnavailable, kServiceUnreachable);
  if (std::find(std::begin(kCredentialCodes), std::end(kCredentialCodes), *code) != std::end(kCredentialCodes)) {
    return WrongCredentials(FirebaseErr(body));
  }
  return AuthError(FirebaseErr(body));
}

// Whether a renewal reply rejects the refresh token for good. Anything else
// (a 5xx, a proxy's error page, a rate limit) says nothing about the token.
bool RejectedForGood(long status, std::string_view body) {
  static constexpr std::string_view kFinal[] = {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED",
                                                "USER_DISABLED",         "USER_NOT_FOUND",
                                                "INVALID_GRANT_TYPE",    "PROJECT_NUMBER_MISMATCH"};
  const std::string code = ErrorCodeOf(body);
  if (code.empty()) return status == 400 || status == 401 || status == 403;
  return std::find(std::begin(kFinal), std::end(kFinal), code) != std::end(kFinal);
}

// The lifetime in seconds from "expiresIn"/"expires_in": a decimal integer
// as text; anything else counts as 0.
int64_t Lifetime(const JsonObject& reply, std::string_view name) {
  std::string text = TextMember(reply, name);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The last four characters of a user ID, for the log.
std::string UidTail(const std::string& uid) { return uid.size() <= 4 ? uid : uid.substr(uid.size() - 4); }

JsonObject ReplyObject(const std::string& body) {
  Result<JsonValue> reply = ParseJson(body);
  return reply && reply->IsObject() ? std::move(reply->AsObject()) : JsonObject();
}

}  // namespace

Status AuthError(std::string message) { return Error(ErrorCode::kAuth, std::move(message)); }

Status WrongCredentials(std::string message) { return Error(ErrorCode::kCredentials, std::move(message)); }

bool IsAuthError(const Status& status) {
  return status.code() == ErrorCode::kAuth || status.code() == ErrorCode::kCredentials;
}

Firebase::Firebase(FirebaseConfig config, Vault& vault, const Clock& clock, std::chrono::milliseconds http_timeout)
    : config_(std::move(config)), vault_(vault), clock_(clock), http_(http_timeout) {}

Status Firebase::SignIn(std::string_view email, std::string_view password) {
  if (config_.api_key.empty()) {
    Logf("Giriş isteği gönderilmedi: bu derlemede Firebase Web API anahtarı ayarlı değil");
    return AuthError("Hesap hizmeti bu derlemede yapılandırılmamış (Web API anahtarı yok).");
  }
  Result<std::string> body = ToJson(
      JsonObject{{"email", std::string(email)}, {"password", std::string(password)}, {"returnSecureToken", true}});
  if (!body) return AuthError(kSignInFailed);
  Result<HttpReply> reply =
      http_.Send(HttpRequest{"POST",
                             config_.auth_url + "/v1/accounts:signInWithPassword?key=" + UrlEscape(config_.api_key),
                             {"Content-Type: application/json"},
                             std::move(*body)});
  // Not an AuthError: nothing judged the user's e-mail and password.
  if (!reply) return Error(ErrorCode::kNetwork, kNoConnection);
  if (reply->status != 200) return SignInRefusal(reply->status, reply->body);

  Result<JsonValue> parsed = ParseJson(reply->body);
  if (!parsed || !parsed->IsObject()) return Error(ErrorCode::kUnavailable, kServiceUnreachable);
  const JsonObject& session = parsed->AsObject();
  const std::string uid = TextMember(session, "localId");
  const std::string id_token = TextMember(session, "idToken");
  // A success reply without a user or a token would leave the agent
  // signed out while the panel reports a sign-in.
  if (uid.empty() || id_token.empty()) return AuthError(kSignInFailed);
  Apply(id_token, TextMember(session, "refreshToken"), Lifetime(session, "expiresIn"), uid, std::nullopt);
  {
    MutexLock lock(mu_);
    email_ = TextMember(session, "email");
  }
  Logf("Giriş yapıldı (uid …%s)", UidTail(uid));
  return Status::Ok();
}

Status Firebase::Refresh(const std::string& refresh_token) {
  if (config_.api_key.empty()) {
    Logf("Oturum yenilenmedi: bu derlemede Firebase Web API anahtarı ayarlı değil");
    return Error(ErrorCode::kUnavailable, "Firebase Web API anahtarı ayarlı değil");
  }
  const uint64_t started = Generation();
  Result<HttpReply> reply =
      http_.Send(HttpRequest{"POST",
                             config_.token_url + "/v1/token?key=" + UrlEscape(config_.api_key),
                             {"Content-Type: application/x-www-form-urlencoded"},
                             "grant_type=refresh_token&refresh_token=" + UrlEscape(refresh_token)});
  if (!reply) return reply.error();
  if (reply->status != 200) {
    if (RejectedForGood(reply->status, reply->body)) return AuthError(FirebaseErr(reply->body));
    return Error(ErrorCode::kUnavailable,
                 fmt::format("oturum yenileme hizmeti yanıt vermedi ({} {})", reply->status,
                             ErrorCodeOf(reply->body).empty() ? "hata sayfası" : ErrorCodeOf(reply->body)));
  }

  JsonObject session = ReplyObject(reply->body);
  const std::string uid = TextMember(session, "user_id");
  const std::string id_token = TextMember(session, "id_token");
  if (uid.empty() || id_token.empty()) {
    return Error(ErrorCode::kProtocol, "oturum yenileme yanıtı okunamadı");
  }
  // A renewal overtaken by a sign-out or another sign-in is dropped; the
  // caller then sees the session as it now stands.
  if (Apply(id_token, TextMember(session, "refresh_token"), Lifetime(session, "expires_in"), uid, started)) {
    MutexLock hook(hook_mu_);
    if (session_back_) session_back_();
  }
  return Status::Ok();
}

bool Firebase::Apply(const std::string& id_token, const std::string& refresh_token, int64_t lifetime,
                     const std::string& uid, std::optional<uint64_t> renewal_of) {
  if (lifetime == 0) lifetime = kDefaultLifetimeSeconds;
  lifetime = std::clamp(lifetime, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  MutexLock session(session_mu_);
  bool back = false;
  {
    MutexLock lock(mu_);
    if (renewal_of && *renewal_of != generation_) return false;
    if (!renewal_of) ++generation_;
    back = renewal_of && uid_.empty();
    id_token_ = id_token;
    uid_ = uid;
    expires_at_ = clock_.Now() + std::chrono::seconds(lifetime - kExpiryMarginSeconds);
  }
  // The in-memory token works until it expires even if this write fails.
  if (!refresh_token.empty()) {
    (void)vault_.SetSecret(kRefreshTokenSecret, refresh_token);
  } else if (!renewal_of) {
    // A sign-in whose reply carries no refresh token must not leave the
    // previous account's behind: the next renewal would switch back to it.
    vault_.DeleteSecret(kRefreshTokenSecret);
  }
  return back;
}

void Firebase::OnSessionBack(std::function<void()> back) {
  MutexLock hook(hook_mu_);
  session_back_ = std::move(back);
}

uint64_t Firebase::Generation() const {
  MutexLock lock(mu_);
  return generation_;
}

std::optional<std::string> Firebase::ValidToken() const {
  MutexLock lock(mu_);
  if (!id_token_.empty() && clock_.Now() < expires_at_) return id_token_;
  return std::nullopt;
}

void Firebase::DropToken(const std::string& refused) {
  MutexLock lock(mu_);
  if (id_token_ == refused) expires_at_ = clock_.Now();
}

Result<std::string> Firebase::Token() {
  if (std::optional<std::string> held = ValidToken()) return *held;
  // Callers that find the token due at the same moment wait for one renewal
  // instead of each sending their own.
  MutexLock renewing(renew_mu_);
  if (std::optional<std::string> held = ValidToken()) return *held;
  const std::string refresh_token = vault_.GetSecret(kRefreshTokenSecret);
  if (refresh_token.empty()) return AuthError(kSignInRequired);
  if (Status renewed = Refresh(refresh_token); !renewed.ok()) return renewed;
  MutexLock lock(mu_);
  if (id_token_.empty()) return AuthError(kSignInRequired);
  return id_token_;
}

bool Firebase::Restore() {
  const uint64_t started = Generation();
  const std::string refresh_token = vault_.GetSecret(kRefreshTokenSecret);
  if (refresh_token.empty()) return false;
  Status renewed = Refresh(refresh_token);
  if (renewed.ok()) return SignedIn();
  if (IsAuthError(renewed)) {
    Logf("Oturum geri yüklenemedi: %s", renewed.message());
    MutexLock session(session_mu_);
    // A sign-in that stored a new token meanwhile keeps it.
    if (Generation() == started) vault_.DeleteSecret(kRefreshTokenSecret);
  } else {
    Logf("Oturum şimdilik geri yüklenemedi (%s); saklanan oturum korunuyor", renewed.message());
  }
  return false;
}

bool Firebase::HasStoredSession() const { return vault_.HasSecret(kRefreshTokenSecret); }

void Firebase::SignOut() {
  MutexLock session(session_mu_);
  vault_.DeleteSecret(kRefreshTokenSecret);
  MutexLock lock(mu_);
  ++generation_;
  uid_.clear();
  email_.clear();
  id_token_.clear();
}

bool Firebase::SignedIn() const {
  MutexLock lock(mu_);
  return !uid_.empty();
}

std::string Firebase::UID() const {
  MutexLock lock(mu_);
  return uid_;
}

std::string Firebase::Email() const {
  MutexLock lock(mu_);
  return email_;
}

}  // namespace vigla
