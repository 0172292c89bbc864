#include "base/json.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

using namespace std::chrono;

JsonTime At(int64_t seconds_since_epoch, int64_t nanos = 0) {
  return JsonTime(duration_cast<JsonTime::duration>(seconds(seconds_since_epoch) + nanoseconds(nanos)));
}

TEST(Rfc3339Test, ReadsUtcAndOffsetsToTheSameInstant) {
  struct Case {
    const char* text;
    JsonTime want;
  };
  // 2024-05-01T12:00:00Z is 1714564800 seconds after 1970.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", At(1714564800)},
      {"2024-05-01T15:00:00+03:00", At(1714564800)},
      {"2024-05-01T07:30:00-04:30", At(1714564800)},
      {"2024-05-01T12:00:00.5Z", At(1714564800, 500000000)},
      {"2024-05-01T12:00:00.000000001Z", At(1714564800, 1)},
      {"2024-05-01T15:00:00.123456789+03:00", At(1714564800, 123456789)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"1969-12-31T23:59:59Z", At(-1)},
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

TEST(Rfc3339Test, ReadsBackWhatItWrites) {
  for (JsonTime t : {At(0), At(1714564800, 120000000), At(1714564800, 999999999), At(-86401, 5)}) {
    Result<JsonTime> back = ParseRfc3339(FormatRfc3339(t));
    ASSERT_TRUE(back.has_value()) << FormatRfc3339(t);
    EXPECT_EQ(*back, t) << FormatRfc3339(t);
  }
}

}  // namespace
}  // namespace vigla
