/*
 * Checks the helpers that turn panel requests into values and values into replies, without a
 * server: requests are built in memory and passed straight to the functions. The body, host and
 * character counting tests run small sets of inputs with the expected result beside each, so a new
 * edge case is one more line. The cookie and JSON reply tests build one request and look at what
 * comes back from it.
 */
#include "panel/http_util.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

PanelRequest WithBody(std::string body) {
  PanelRequest request(http::verb::post, "/api/login", 11);
  request.body() = std::move(body);
  return request;
}

// The last case has the right shape but is too long: its padding alone fills kMaxJsonBody, so the
// text around it puts the body over the limit and even its valid email is dropped.
TEST(ReadBodyTest, OnlyAJsonObjectWithinTheLimitCounts) {
  struct Case {
    std::string body;
    std::string email;
  } cases[] = {
      {R"({"email":"a@b.c","password":"x"})", "a@b.c"},
      {R"(  {"email":"a@b.c"} and then anything)", "a@b.c"},
      {R"({"email":"a@b.c"}{"email":"other"})", "a@b.c"},
      {R"({"email":42})", ""},
      {R"(["a@b.c"])", ""},
      {"not json", ""},
      {"", ""},
      {R"({"email":"a@b.c")", ""},
      {R"({"email":"a@b.c","pad":")" + std::string(kMaxJsonBody, 'x') + "\"}", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BodyText(ReadBody(WithBody(c.body)), "email"), c.email) << c.body.substr(0, 60);
  }
}

// A colon with nothing after it still counts as a port part, so "host:" gives "host". A bare "::1"
// has several colons and no brackets, so it gives nullopt.
TEST(HttpUtilTest, SplitHostLikeAHostPortParser) {
  struct Case {
    const char* in;
    std::optional<std::string> host;
  } cases[] = {
      {"localhost:8765", "localhost"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8765", "::1"},
      {"LocalHost:1", "LocalHost"},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"host:", "host"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHost(c.in), c.host) << c.in;
}

TEST(HttpUtilTest, FindsTheFirstCookieOfTheName) {
  PanelRequest request(http::verb::get, "/", 11);
  request.insert(http::field::cookie, "a=1; vigla_session=first; b=2");
  // insert adds a second Cookie field beside the first, where set would replace it.
  request.insert(http::field::cookie, "vigla_session=second");
  EXPECT_EQ(FindCookie(request, "vigla_session"), "first");
  EXPECT_EQ(FindCookie(request, "b"), "2");
  EXPECT_EQ(FindCookie(request, "vigla"), std::nullopt);
}

TEST(HttpUtilTest, CountsCodePointsNotBytes) {
  EXPECT_EQ(CodePoints("abcdefgh"), 8u);
  // Each of these letters takes two bytes in UTF-8, so the text is 16 bytes long but counts as 8.
  EXPECT_EQ(CodePoints("şğüöçıİŞ"), 8u);
  EXPECT_EQ(CodePoints("şğüöçıİ"), 7u);
}

TEST(HttpUtilTest, JsonRepliesEndWithANewlineAndNeverBreak) {
  PanelRequest request(http::verb::get, "/api/status", 11);
  PanelResponse ok = WriteJson(request, http::status::ok, JsonObject{{"b", JsonValue(1)}, {"a", JsonValue("x")}});
  EXPECT_EQ(*ok.body(), "{\"a\":\"x\",\"b\":1}\n");
  EXPECT_EQ(ok[http::field::content_type], "application/json; charset=utf-8");
  // JSON has no NaN, so the text cannot be made and the requested 200 turns into a 500.
  PanelResponse broken = WriteJson(request, http::status::ok, JsonObject{{"grams", JsonValue(std::nan(""))}});
  EXPECT_EQ(broken.result(), http::status::internal_server_error);
}

}  // namespace
}  // namespace vigla
