#include "base/wall_time.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"

namespace vigla {
namespace {

std::string Text(const std::tm& tm) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// A zone three hours ahead of UTC (POSIX writes the offset west of it) and
// one that moves its clocks: both around and well past the end of a 32-bit
// time_t, where the log's dates must stay right.
TEST(WallTimeTest, LocalTimeInAndPastTheRangeOfA32BitClock) {
  struct Case {
    const char* zone;
    int64_t seconds;
    const char* local;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00"},
      {"UTC0", 2147483647, "2038/01/19 03:14:07"},
      {"UTC0", 2147483648, "2038/01/19 03:14:08"},
      {"UTC0", 4294967296, "2106/02/07 06:28:16"},
      {"<+03>-3", 1714564800, "2024/05/01 15:00:00"},
      {"<+03>-3", 2147483648, "2038/01/19 06:14:08"},
      {"<+03>-3", 4102444800, "2100/01/01 03:00:00"},
      // Central Europe, in winter and in summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2210241600, "2040/01/15 13:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2225966400, "2040/07/15 14:00:00"},
  };
  for (const Case& c : cases) {
    ScopedEnv zone("TZ", c.zone);
    tzset();
    EXPECT_EQ(Text(LocalTime(UnixTime(c.seconds))), c.local) << c.zone << " " << c.seconds;
  }
  tzset();
}

TEST(WallTimeTest, SystemClockAgreesWithTheCLibrarysClock) {
  // Both read the same clock today; a minute leaves room for a slow emulator.
  const int64_t ours = std::chrono::floor<std::chrono::seconds>(SystemWallNow()).time_since_epoch().count();
  const int64_t theirs = std::time(nullptr);
  EXPECT_LT(std::abs(ours - theirs), 60);
  EXPECT_GT(ours, int64_t{1700000000});
}

}  // namespace
}  // namespace vigla
