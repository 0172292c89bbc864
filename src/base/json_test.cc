#include "base/json.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/testing/fake_clock.h"

namespace vigla {
namespace {

TEST(JsonTest, ParsedNumbersAreDoublesAndObjectsKeepEveryKind) {
  Result<JsonValue> v = ParseJson(R"({"b":true,"n":null,"i":42,"big":18446744073709551615,"d":-1.5e2,
                                      "s":"x\u00e7","a":[1,"2",{"k":[]}]})");
  ASSERT_TRUE(v) << v.error().message();
  const JsonObject& o = v->AsObject();
  EXPECT_TRUE(Member(o, "i")->IsDouble());
  EXPECT_EQ(Member(o, "i")->AsDouble(), 42);
  EXPECT_TRUE(Member(o, "big")->IsDouble());
  EXPECT_EQ(Member(o, "d")->AsDouble(), -150);
  EXPECT_TRUE(Member(o, "n")->IsNull());
  EXPECT_EQ(TextMember(o, "s"), "x\xc3\xa7");
  EXPECT_TRUE(BoolMember(o, "b"));
  ASSERT_NE(ArrayMember(o, "a"), nullptr);
  EXPECT_EQ(ArrayMember(o, "a")->size(), 3u);
}

TEST(JsonTest, MembersOfAnotherKindCountAsAbsent) {
  JsonObject o{{"t", JsonValue(1.0)}, {"b", JsonValue("true")}, {"o", JsonValue(JsonArray{})}};
  EXPECT_EQ(TextMember(o, "t"), "");
  EXPECT_FALSE(BoolMember(o, "b"));
  EXPECT_EQ(ObjectMember(o, "o"), nullptr);
  EXPECT_EQ(ArrayMember(o, "missing"), nullptr);
}

TEST(JsonTest, RejectsBrokenTextsAndDeepNesting) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "nul", "\"\\x\""}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(ParseJson(deep));
  std::string ok_depth(kMaxJsonDepth, '[');
  ok_depth += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok_depth));
}

TEST(JsonTest, FirstValueIgnoresWhatFollows) {
  Result<JsonValue> v = ParseFirstJson(R"({"a":1} trailing {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ToJson(*v).value_or(""), R"({"a":1})");
  EXPECT_FALSE(ParseJson(R"({"a":1} trailing)"));
  EXPECT_FALSE(ParseFirstJson(R"({"a":)"));
}

TEST(JsonTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Printers sometimes send Latin-1 names.
  Result<JsonValue> v = ParseJson("{\"name\":\"Caf\xe9\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(TextMember(v->AsObject(), "name"), "Caf\xef\xbf\xbd");
}

TEST(JsonTest, WritesCompactlyWithMembersInByteOrder) {
  JsonObject o;
  o["b"] = JsonValue(int64_t{7});
  o["B"] = JsonValue(0.5);
  o["a"] = JsonValue(JsonArray{JsonValue(), JsonValue(true), JsonValue("q\"\\\n\x01")});
  o["t"] = JsonValue(JsonTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120));
  Result<std::string> text = ToJson(JsonValue(o));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"B":0.5,"a":[null,true,"q\"\\\n\u0001"],"b":7,"t":"2023-11-14T22:13:20.12Z"})");
}

TEST(JsonTest, NumbersUseTheShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{2, "2"},
               {15, "15"},
               {0.1, "0.1"},
               {-0.25, "-0.25"},
               {1e6, "1000000"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {1.5e-10, "1.5e-10"},
               {123.456, "123.456"}};
  for (const Case& c : cases) {
    Result<std::string> text = FormatJsonNumber(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out) << c.in;
  }
}

TEST(JsonTest, NonFiniteNumbersFailTheWholeText) {
  JsonObject o{{"grams", JsonValue(std::nan(""))}};
  EXPECT_FALSE(ToJson(JsonValue(o)));
  EXPECT_FALSE(ToJson(JsonValue(JsonArray{JsonValue(INFINITY)})));
}

TEST(JsonTest, RoundTripsThroughText) {
  const char* text = R"({"a":[1,2.5,"x"],"b":{"c":null,"d":false},"e":"\u00fc"})";
  Result<JsonValue> v = ParseJson(text);
  ASSERT_TRUE(v);
  Result<std::string> back = ToJson(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null,\"d\":false},\"e\":\"\xc3\xbc\"}");
}

TEST(JsonTest, TimesAreRfc3339InUtc) {
  using namespace std::chrono;
  EXPECT_EQ(FormatRfc3339(JsonTime(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(JsonTime(seconds(1791068574)) + nanoseconds(5)), "2026-10-03T23:02:54.000000005Z");
  EXPECT_EQ(FormatRfc3339(JsonTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRfc3339(JsonTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRfc3339(JsonTime::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(JsonTest, StringsEscapeOnlyWhatJsonRequires) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"bambu:01S00C000123|finish|100123", R"("bambu:01S00C000123|finish|100123")"},
      {"\"quoted\" at both ends", R"("\"quoted\" at both ends")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("nul\0 unit\x1f del\x7f", 15), "\"nul\\u0000 unit\\u001f del\x7f\""},
      {"Atölye İş </script> \xF0\x9F\x96\xA8", "\"Atölye İş </script> \xF0\x9F\x96\xA8\""},
      {"Caf\xe9\"", "\"Caf\xef\xbf\xbd\\\"\""},
  };
  for (const Case& c : cases) {
    std::string out = "[";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.want)) << c.want;
  }
}

TEST(ToIndentedJson, WritesTheSettingsFileForm) {
  Result<JsonValue> parsed = ParseJson(R"({"b":[1,{"x":"y\n"},[]],"a":{},"c":{"d":null,"e":false},"f":2.5,"g":[]})");
  ASSERT_TRUE(parsed.has_value());
  Result<std::string> text = ToIndentedJson(*parsed);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\\n\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null,\n"
            "    \"e\": false\n"
            "  },\n"
            "  \"f\": 2.5,\n"
            "  \"g\": []\n"
            "}");
  // Reads back as the same value, and the compact form is unchanged.
  EXPECT_EQ(ParseJson(*text).value(), *parsed);
  EXPECT_EQ(ToJson(*parsed).value(), R"({"a":{},"b":[1,{"x":"y\n"},[]],"c":{"d":null,"e":false},"f":2.5,"g":[]})");
}

TEST(ToIndentedJson, ScalarsAndUnwritableNumbers) {
  EXPECT_EQ(ToIndentedJson(JsonValue("x")).value(), "\"x\"");
  EXPECT_EQ(ToIndentedJson(JsonValue(JsonObject{})).value(), "{}");
  EXPECT_FALSE(ToIndentedJson(JsonValue(JsonObject{{"n", JsonValue(std::nan(""))}})).has_value());
}

using namespace std::chrono;

TEST(Rfc3339Test, ReadsUtcAndOffsetsToTheSameInstant) {
  struct Case {
    const char* text;
    JsonTime want;
  };
  // 2024-05-01T12:00:00Z is 1714564800 seconds after 1970.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", UnixTime(1714564800)},
      {"2024-05-01T15:00:00+03:00", UnixTime(1714564800)},
      {"2024-05-01T07:30:00-04:30", UnixTime(1714564800)},
      {"2024-05-01T12:00:00.5Z", UnixTime(1714564800, 500000000)},
      {"2024-05-01T12:00:00.000000001Z", UnixTime(1714564800, 1)},
      {"2024-05-01T15:00:00.123456789+03:00", UnixTime(1714564800, 123456789)},
      {"2024-02-29T00:00:00Z", UnixTime(1709164800)},
      {"1969-12-31T23:59:59Z", UnixTime(-1)},
  };
  for (const Case& c : cases) {
    Result<JsonTime> got = ParseRfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Rfc3339Test, RefusesWhatIsNotATime) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 12:00:00Z",
      "2024-05-01T12:00:00",
      "2024-05-01T12:00:00.Z",
      "2024-05-01T12:00:00.1234567891Z",
      "2024-05-01T12:00:00+0300",
      "2024-05-01T12:00:00Zjunk",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:60Z",
      "2024-05-01T12:00:00+24:00",
      "9999-12-31T23:59:59Z",
      "0001-01-01T00:00:00Z",
      "2024-0a-01T00:00:00Z",
      "-024-05-01T00:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseRfc3339(text).has_value()) << text;
}

// The C library's reading of whole seconds since 1970, without the fraction
// and the zone.
std::string GmtimeText(int64_t seconds_since_epoch) {
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm tm{};
  EXPECT_NE(gmtime_r(&t, &tm), nullptr);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n);
}

TEST(Rfc3339Test, WritesWhatGmtimeReadsOverTheWholeRange) {
  struct Fraction {
    int64_t nanos;
    const char* text;
  };
  const Fraction fractions[] = {{0, ""},           {500000000, ".5"},         {120000000, ".12"},
                                {1, ".000000001"}, {999999999, ".999999999"}, {100, ".0000001"}};
  // Every whole day a nanosecond clock holds, so that every leap day,
  // month, year and century boundary, and 1970, is crossed: each day's first
  // instant and the last one before it, and on every seventh day an instant
  // in between with a varying time of day and fraction.
  // Where the C library's time_t is 32 bits wide (Debian 12 armhf), gmtime
  // reaches only from 1901 to 2038; the instants past it are checked below.
  constexpr int64_t kDay = 86400;
  const int64_t first_day = std::max(duration_cast<seconds>(JsonTime::min().time_since_epoch()).count(),
                                     int64_t{std::numeric_limits<std::time_t>::min()}) /
                                kDay +
                            1;
  const int64_t last_day = std::min(duration_cast<seconds>(JsonTime::max().time_since_epoch()).count(),
                                    int64_t{std::numeric_limits<std::time_t>::max()}) /
                               kDay -
                           1;
  auto same = [](int64_t seconds_since_epoch, const Fraction& fraction) {
    const std::string got = FormatRfc3339(UnixTime(seconds_since_epoch, fraction.nanos));
    const std::string want = GmtimeText(seconds_since_epoch) + fraction.text + "Z";
    if (got == want) return true;
    ADD_FAILURE() << seconds_since_epoch << "s + " << fraction.nanos << "ns: " << got << " != " << want;
    return false;
  };
  for (int64_t day = first_day; day <= last_day; ++day) {
    const int64_t midnight = day * kDay;
    if (!same(midnight, fractions[0]) || !same(midnight - 1, fractions[4])) return;
    if (day % 7 == 0 && !same(midnight + (day * 7919) % kDay, fractions[static_cast<size_t>(day / 7 % 6 + 6) % 6])) {
      return;
    }
  }
}

TEST(Rfc3339Test, InstantsAtAndPastTheEndsOfA32BitClock) {
  const std::pair<JsonTime, const char*> cases[] = {
      {UnixTime(2147483647), "2038-01-19T03:14:07Z"},
      {UnixTime(2147483648), "2038-01-19T03:14:08Z"},
      {UnixTime(4102444800, 250000000), "2100-01-01T00:00:00.25Z"},
      {UnixTime(4294967296), "2106-02-07T06:28:16Z"},
      {UnixTime(-2147483648), "1901-12-13T20:45:52Z"},
      {UnixTime(-2147483649), "1901-12-13T20:45:51Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(FormatRfc3339(t), text);
    Result<JsonTime> back = ParseRfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(Rfc3339Test, ReadsBackWhatItWrites) {
  for (JsonTime t :
       {UnixTime(0), UnixTime(1714564800, 120000000), UnixTime(1714564800, 999999999), UnixTime(-86401, 5)}) {
    Result<JsonTime> back = ParseRfc3339(FormatRfc3339(t));
    ASSERT_TRUE(back.has_value()) << FormatRfc3339(t);
    EXPECT_EQ(*back, t) << FormatRfc3339(t);
  }
}

}  // namespace
}  // namespace vigla
