/*
 * Exercises HttpClient over real loopback connections, where a refused certificate and a closed
 * port must both surface as kNetwork errors, and checks UrlEscape byte by byte. The certificate
 * test needs the shared auth emulator first, because the TLS emulator is started on top of it.
 */
#include "account/http_client.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include "account/testing/account_emulators.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

TEST(HttpClient, RefusesAServerWhoseCertificateItCannotVerify) {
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

TEST(HttpClient, ANonListeningAddressIsANetworkError) {
  HttpClient http(std::chrono::seconds(10));
  Result<HttpReply> reply = http.Send({"GET", "http://" + ClosedLoopbackHost() + "/", {}, std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::kNetwork);
}

TEST(UrlEscape, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEscape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEscape("a b+c/d?e&f=g#h%"), "a%20b%2Bc%2Fd%3Fe%26f%3Dg%23h%25");
  // The explicit length keeps the leading zero byte, at which a plain C string would end. 0xff
  // checks that high bytes give two hex digits.
  EXPECT_EQ(UrlEscape(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace vigla
