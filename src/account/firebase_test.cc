#include "account/firebase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "account/testing/account_test.h"
#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

using std::chrono::seconds;

class FirebaseTest : public AccountTest {
 protected:
  // A user that exists in the Auth emulator.
  std::pair<std::string, std::string> NewUser() {
    const std::string email = AuthEmulator::NewEmail();
    Result<std::string> uid = auth_->CreateUser(email, kPassword);
    EXPECT_TRUE(uid) << uid.error().message();
    return {email, uid.value_or("")};
  }

  // The fault-injecting forwarder in front of the Auth emulator, for faults
  // on authentication requests.
  FirebaseConfig RelayedConfig() {
    Result<std::unique_ptr<AuthForwarder>> relay = AuthForwarder::Start(*auth_);
    EXPECT_TRUE(relay) << relay.error().message();
    relay_ = std::move(relay.value());
    return WithEmulatorHosts(EmulatorConfig(*auth_, nullptr), relay_->Host().c_str(), nullptr);
  }

  std::string StoredRefreshToken() { return vault_.GetSecret(kRefreshTokenSecret); }

  ino_t VaultInode() {
    struct stat st {};
    return ::stat(paths_.vault.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static constexpr char kPassword[] = "çok-gizli-şifre";
  std::unique_ptr<AuthForwarder> relay_;
};

TEST_F(FirebaseTest, SignInHoldsTheSessionAndLogsNoSecret) {
  auto [email, uid] = NewUser();
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  EXPECT_FALSE(fb.SignedIn());

  Status signed_in = fb.SignIn(email, kPassword);
  ASSERT_TRUE(signed_in.ok()) << signed_in.message();
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), email);
  const std::string refresh_token = StoredRefreshToken();
  EXPECT_FALSE(refresh_token.empty());
  Result<std::string> id_token = fb.Token();
  ASSERT_TRUE(id_token);
  EXPECT_FALSE(id_token->empty());

  const std::string log = Log();
  EXPECT_NE(log.find("Giriş yapıldı (uid …" + uid.substr(uid.size() - 4) + ")"), std::string::npos) << log;
  for (const std::string& secret :
       {*id_token, refresh_token, std::string(kPassword), email.substr(0, email.find('@')), uid}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(FirebaseTest, RejectedSignInsCarryTheUsersMessage) {
  auto [email, uid] = NewUser();
  auto [disabled_email, disabled_uid] = NewUser();
  ASSERT_TRUE(auth_->DisableUser(disabled_uid).ok());
  struct Case {
    std::string email, password, want;
  } cases[] = {
      {email, "wrong password", "Şifre hatalı."},
      {AuthEmulator::NewEmail(), kPassword, "Bu e-posta ile kayıtlı hesap yok."},
      {disabled_email, kPassword, "Bu hesap devre dışı."},
  };
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  for (const Case& c : cases) {
    Status status = fb.SignIn(c.email, c.password);
    EXPECT_EQ(status.code(), ErrorCode::kCredentials) << c.want;
    EXPECT_TRUE(IsAuthError(status)) << c.want;
    EXPECT_EQ(status.message(), c.want);
    EXPECT_FALSE(fb.SignedIn());
    EXPECT_EQ(StoredRefreshToken(), "");
  }
}

TEST_F(FirebaseTest, OnlyRefusedCredentialsAreWrongCredentials) {
  FirebaseConfig config = RelayedConfig();
  auto [email, uid] = NewUser();
  const std::string unreachable = "Hesap hizmetine şu an ulaşılamıyor. Biraz sonra tekrar deneyin.";
  struct Case {
    int status;
    std::string body, want;
    ErrorCode code;
  } cases[] = {
      {400, R"({"error":{"code":400,"message":"INVALID_LOGIN_CREDENTIALS"}})", "E-posta veya şifre hatalı.",
       ErrorCode::kCredentials},
      {400, R"({"error":{"code":400,"message":"INVALID_PASSWORD : wrong"}})", "Şifre hatalı.", ErrorCode::kCredentials},
      // The service's rate limit keeps its message and says nothing of the password.
      {400, R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled for now."}})",
       "Çok fazla deneme. Biraz sonra tekrar deneyin.", ErrorCode::kAuth},
      {400, R"({"error":{"code":400,"message":"SOMETHING_NEW"}})", "Giriş yapılamadı.", ErrorCode::kAuth},
      {400, R"({"error":{"code":400,"message":""}})", "Giriş yapılamadı.", ErrorCode::kAuth},
      // A success status whose members have the wrong types signs nobody in.
      {200, R"({"idToken":5,"refreshToken":[],"localId":{},"expiresIn":"3600"})", "Giriş yapılamadı.",
       ErrorCode::kAuth},
      // The service failing, or a page that is not the service's: nobody judged the password.
      {503, R"({"error":{"code":503,"message":"UNAVAILABLE"}})", unreachable, ErrorCode::kUnavailable},
      {500, R"({"error":{"code":500,"message":"INVALID_PASSWORD"}})", unreachable, ErrorCode::kUnavailable},
      {502, "<html><body>Bad gateway</body></html>", unreachable, ErrorCode::kUnavailable},
      {400, R"({"error":"INVALID_PASSWORD"})", unreachable, ErrorCode::kUnavailable},
      {403, "<html>Forbidden by the proxy</html>", unreachable, ErrorCode::kUnavailable},
      {200, "<html>Sign in to the hotel Wi-Fi</html>", unreachable, ErrorCode::kUnavailable},
  };
  Firebase fb(config, vault_, clock_);
  for (const Case& c : cases) {
    ASSERT_TRUE(relay_
                    ->AddFault({{"pathContains", "signInWithPassword"},
                                {"status", c.status},
                                {"body", c.body},
                                {"contentType", "application/json"}})
                    .ok());
    Status status = fb.SignIn(email, kPassword);
    EXPECT_EQ(status.code(), c.code) << c.status << " " << c.body;
    EXPECT_EQ(status.message(), c.want) << c.status << " " << c.body;
    EXPECT_FALSE(fb.SignedIn());
  }
  // The relay itself passes sign-ins through.
  EXPECT_TRUE(fb.SignIn(email, kPassword).ok());
}

TEST_F(FirebaseTest, WithoutAKeyNothingIsSent) {
  FirebaseConfig config = EmulatorConfig(*auth_, nullptr);
  config.api_key.clear();
  // The service address does not answer: a request would say so.
  config = WithEmulatorHosts(config, ClosedLoopbackHost().c_str(), nullptr);
  Firebase fb(config, vault_, clock_);
  Status status = fb.SignIn("someone@example.com", kPassword);
  EXPECT_TRUE(IsAuthError(status));
  EXPECT_EQ(status.message(), "Hesap hizmeti bu derlemede yapılandırılmamış (Web API anahtarı yok).");
  EXPECT_NE(Log().find("Giriş isteği gönderilmedi: bu derlemede Firebase Web API anahtarı ayarlı değil"),
            std::string::npos);
}

TEST_F(FirebaseTest, WithoutAConnection) {
  FirebaseConfig config = WithEmulatorHosts(EmulatorConfig(*auth_, nullptr), ClosedLoopbackHost().c_str(), nullptr);
  Firebase fb(config, vault_, clock_);
  Status status = fb.SignIn("someone@example.com", kPassword);
  EXPECT_FALSE(IsAuthError(status));
  EXPECT_EQ(status.code(), ErrorCode::kNetwork);
  EXPECT_EQ(status.message(), "İnternet bağlantısı yok.");

  // A session that cannot be checked is kept for the next start.
  ASSERT_TRUE(vault_.SetSecret(kRefreshTokenSecret, "stored-token").ok());
  EXPECT_FALSE(fb.Restore());
  EXPECT_EQ(StoredRefreshToken(), "stored-token");
  Result<std::string> token = fb.Token();
  ASSERT_FALSE(token);
  EXPECT_FALSE(IsAuthError(token.error()));
  EXPECT_EQ(Log().find("Oturum geri yüklenemedi"), std::string::npos);
}

TEST_F(FirebaseTest, ASignInWithoutARefreshTokenLeavesNoEarlierAccountsBehind) {
  FirebaseConfig config = RelayedConfig();
  auto [first_email, first_uid] = NewUser();
  auto [second_email, second_uid] = NewUser();
  Firebase fb(config, vault_, clock_);
  ASSERT_TRUE(fb.SignIn(first_email, kPassword).ok());
  ASSERT_FALSE(StoredRefreshToken().empty());
  ASSERT_TRUE(relay_->AddFault({{"pathContains", "signInWithPassword"}, {"stripRefreshToken", true}}).ok());
  ASSERT_TRUE(fb.SignIn(second_email, kPassword).ok());
  EXPECT_EQ(fb.UID(), second_uid);
  EXPECT_EQ(StoredRefreshToken(), "");

  // Once the ID token is due the session ends; it never turns into the
  // first account's.
  clock_.Advance(seconds(3481));
  Result<std::string> due = fb.Token();
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().message(), "Giriş gerekli.");
  EXPECT_NE(fb.UID(), first_uid);
  Firebase after_restart(config, vault_, clock_);
  EXPECT_FALSE(after_restart.Restore());
  EXPECT_EQ(after_restart.UID(), "");
}

TEST_F(FirebaseTest, TheTokenIsRenewedOnlyWhenDue) {
  auto [email, uid] = NewUser();
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  const std::string held = *fb.Token();
  // From now on every renewal is refused, so a renewal would show.
  ASSERT_TRUE(auth_->DisableUser(uid).ok());

  clock_.Advance(seconds(3470));
  Result<std::string> before_expiry = fb.Token();
  ASSERT_TRUE(before_expiry) << before_expiry.error().message();
  EXPECT_EQ(*before_expiry, held);

  clock_.Advance(seconds(11));
  Result<std::string> due = fb.Token();
  ASSERT_FALSE(due);
  EXPECT_TRUE(IsAuthError(due.error()));
  EXPECT_EQ(due.error().message(), "Bu hesap devre dışı.");
  // A refused renewal leaves the session as it was; the next call tries again.
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_FALSE(StoredRefreshToken().empty());
}

TEST_F(FirebaseTest, ARenewalStoresTheNewSession) {
  auto [email, uid] = NewUser();
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  const ino_t signed_in_vault = VaultInode();

  clock_.Advance(seconds(3481));
  Result<std::string> renewed = fb.Token();
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_FALSE(renewed->empty());
  EXPECT_NE(VaultInode(), signed_in_vault);
  EXPECT_FALSE(StoredRefreshToken().empty());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), email);
}

TEST_F(FirebaseTest, CallersThatFindTheTokenDueShareOneRenewal) {
  FirebaseConfig config = RelayedConfig();
  auto [email, uid] = NewUser();
  Firebase fb(config, vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  ASSERT_TRUE(relay_->AddFault({{"pathContains", "securetoken"}, {"delaySeconds", 0.5}}).ok());
  clock_.Advance(seconds(3481));

  std::vector<std::thread> callers;
  std::atomic<int> renewed{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (fb.Token()) ++renewed;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(renewed, 4);
  Result<JsonArray> requests = relay_->Requests();
  ASSERT_TRUE(requests);
  int renewals = 0;
  for (const JsonValue& r : *requests) {
    if (TextMember(r.AsObject(), "path").find("securetoken") != std::string::npos) ++renewals;
  }
  EXPECT_EQ(renewals, 1);
}

TEST_F(FirebaseTest, ALifetimeThatIsNotADecimalCountsAsAnHour) {
  FirebaseConfig config = RelayedConfig();
  for (const char* lifetime : {"", R"(,"expiresIn":3600.5)", R"(,"expiresIn":"1h")"}) {
    ASSERT_TRUE(relay_
                    ->AddFault({{"pathContains", "signInWithPassword"},
                                {"status", 200},
                                {"body", std::string(R"({"idToken":"id-token","refreshToken":"not-a-token",)"
                                                     R"("localId":"abc","email":"a@example.com")") +
                                             lifetime + "}"},
                                {"contentType", "application/json"}})
                    .ok());
    Firebase fb(config, vault_, clock_);
    ASSERT_TRUE(fb.SignIn("a@example.com", kPassword).ok());
    EXPECT_NE(Log().find("Giriş yapıldı (uid …abc)"), std::string::npos);
    clock_.Advance(seconds(3479));
    EXPECT_EQ(fb.Token().value_or(""), "id-token") << lifetime;
    clock_.Advance(seconds(2));
    // Due now: the made-up refresh token goes to the real service, which
    // refuses it.
    Result<std::string> due = fb.Token();
    ASSERT_FALSE(due);
    EXPECT_EQ(due.error().message(), "Oturum geçersiz, tekrar giriş yapın.");
  }
}

TEST_F(FirebaseTest, RestoreAfterARestart) {
  auto [email, uid] = NewUser();
  {
    Firebase before(EmulatorConfig(*auth_, nullptr), vault_, clock_);
    ASSERT_TRUE(before.SignIn(email, kPassword).ok());
  }
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_TRUE(fb.Restore());
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), "");
  EXPECT_TRUE(fb.Token());
}

TEST_F(FirebaseTest, RestoreForgetsATokenTheServiceRefuses) {
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  EXPECT_FALSE(fb.Restore());
  ASSERT_TRUE(vault_.SetSecret(kRefreshTokenSecret, "revoked-token").ok());
  EXPECT_FALSE(fb.Restore());
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_EQ(StoredRefreshToken(), "");
  EXPECT_NE(Log().find("Oturum geri yüklenemedi: Oturum geçersiz, tekrar giriş yapın."), std::string::npos);
}

TEST_F(FirebaseTest, RestoreKeepsTheSessionUnlessTheServiceRejectsTheTokenForGood) {
  FirebaseConfig config = RelayedConfig();
  auto [email, uid] = NewUser();
  struct Case {
    int status;
    std::string body;
    bool kept;
  } cases[] = {
      {503, R"({"error":{"code":503,"message":"UNAVAILABLE"}})", true},
      {502, "<html><body>Bad gateway</body></html>", true},
      {500, R"({"error":{"code":500,"message":"INTERNAL"}})", true},
      {429, R"({"error":{"code":429,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})", true},
      {400, "<html><body>Bad request</body></html>", false},
      {401, "", false},
      {403, "<html>Forbidden</html>", false},
      {400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED"}})", false},
      {400, R"({"error":{"code":400,"message":"USER_NOT_FOUND"}})", false},
      {400, R"({"error":{"code":400,"message":"INVALID_GRANT_TYPE"}})", false},
      {400, R"({"error":{"code":400,"message":"PROJECT_NUMBER_MISMATCH : other project"}})", false},
  };
  for (const Case& c : cases) {
    Firebase signed_in(config, vault_, clock_);
    ASSERT_TRUE(signed_in.SignIn(email, kPassword).ok());
    ASSERT_TRUE(relay_->AddFault({{"pathContains", "securetoken"}, {"status", c.status}, {"body", c.body}}).ok());
    Firebase fb(config, vault_, clock_);
    EXPECT_FALSE(fb.Restore()) << c.status << " " << c.body;
    EXPECT_EQ(fb.HasStoredSession(), c.kept) << c.status << " " << c.body;
    EXPECT_FALSE(fb.SignedIn());
  }
  EXPECT_NE(Log().find("saklanan oturum korunuyor"), std::string::npos);
}

TEST_F(FirebaseTest, ARenewalThatCannotBeCompletedIsATransportError) {
  FirebaseConfig config = RelayedConfig();
  auto [email, uid] = NewUser();
  Firebase fb(config, vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  ASSERT_TRUE(relay_->AddFault({{"pathContains", "securetoken"}, {"drop", true}, {"times", -1}}).ok());
  clock_.Advance(seconds(3481));
  Result<std::string> due = fb.Token();
  ASSERT_FALSE(due);
  EXPECT_FALSE(IsAuthError(due.error()));
  EXPECT_FALSE(fb.Restore());
  EXPECT_FALSE(StoredRefreshToken().empty());
}

TEST_F(FirebaseTest, SignOutForgetsTheSession) {
  auto [email, uid] = NewUser();
  Firebase fb(EmulatorConfig(*auth_, nullptr), vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  fb.SignOut();
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), "");
  EXPECT_EQ(fb.Email(), "");
  EXPECT_EQ(StoredRefreshToken(), "");
  Result<std::string> token = fb.Token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(IsAuthError(token.error()));
  EXPECT_EQ(token.error().message(), "Giriş gerekli.");
}

TEST_F(FirebaseTest, ARenewalUnderWayCannotUndoASignOut) {
  FirebaseConfig config = RelayedConfig();
  auto [email, uid] = NewUser();
  Firebase fb(config, vault_, clock_);
  ASSERT_TRUE(fb.SignIn(email, kPassword).ok());
  ASSERT_TRUE(relay_->AddFault({{"pathContains", "securetoken"}, {"delaySeconds", 1.0}}).ok());
  clock_.Advance(seconds(3481));

  std::thread publisher([&fb] { (void)fb.Token(); });
  // Sign out once the renewal has reached the service.
  ASSERT_TRUE(Eventually([&] {
    Result<JsonArray> requests = relay_->Requests();
    return requests && !requests->empty() &&
           TextMember(requests->back().AsObject(), "path").find("securetoken") != std::string::npos;
  }));
  fb.SignOut();
  publisher.join();
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_EQ(StoredRefreshToken(), "");
}

// The account's requests are verified against the system's certificates:
// an emulator with a certificate of its own is refused.
TEST(AccountHttps, RefusesAServerWhoseCertificateItCannotVerify) {
  Result<AuthEmulator*> auth = AuthEmulator::Shared();
  ASSERT_TRUE(auth) << auth.error().message();
  TempDir dir;
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
      dir.File("key.pem") + " -out " + dir.File("cert.pem") + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Result<std::unique_ptr<FirestoreEmulator>> tls =
      FirestoreEmulator::Start(**auth, {"--certificate", dir.File("cert.pem"), "--private-key", dir.File("key.pem")});
  ASSERT_TRUE(tls) << tls.error().message();

  HttpClient http(std::chrono::seconds(10));
  Result<HttpReply> reply = http.Send({"GET", "https://" + (*tls)->Host() + "/_emulator/requests", {}, std::nullopt});
  ASSERT_FALSE(reply) << reply->status;
  EXPECT_EQ(reply.error().code(), ErrorCode::kNetwork);
  // The server itself answers: the refusal is the certificate's.
  Result<JsonArray> requests = (*tls)->Requests();
  EXPECT_FALSE(requests);
}

}  // namespace
}  // namespace vigla
