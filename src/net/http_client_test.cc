#include "net/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child_process.h"

namespace vigla {
namespace {

TEST(HttpClient, ANonListeningAddressIsANetworkError) {
  HttpClient http(std::chrono::seconds(10));
  Result<HttpReply> reply =
      http.Send({"GET", fmt::format("http://127.0.0.1:{}/", FreeLoopbackPort()), {}, std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::kNetwork);
}

TEST(UrlEscape, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEscape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEscape("a b+c/d?e&f=g#h%"), "a%20b%2Bc%2Fd%3Fe%26f%3Dg%23h%25");
  EXPECT_EQ(UrlEscape(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace vigla
