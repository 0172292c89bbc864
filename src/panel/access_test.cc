#include "panel/access.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vigla {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(PanelAccessTest, SessionsLastTwelveHours) {
  FakeClock clock;
  PanelAccess access(clock);
  std::string token = access.NewSession();
  EXPECT_TRUE(RE2::FullMatch(token, "[A-Za-z0-9_-]{43}")) << token;
  EXPECT_NE(access.NewSession(), token);
  EXPECT_TRUE(access.SessionValid(token));
  EXPECT_FALSE(access.SessionValid("made-up"));
  EXPECT_FALSE(access.SessionValid(""));
  clock.Advance(hours(12) - seconds(1));
  EXPECT_TRUE(access.SessionValid(token));
  clock.Advance(seconds(1));
  EXPECT_FALSE(access.SessionValid(token));
}

TEST(PanelAccessTest, EightFailuresInFiveMinutesLimitThatAddressOnly) {
  FakeClock clock;
  PanelAccess access(clock);
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(access.rateLimited("10.0.0.5")) << i;
    access.fail("10.0.0.5");
    clock.Advance(seconds(10));
  }
  EXPECT_TRUE(access.rateLimited("10.0.0.5"));
  EXPECT_FALSE(access.rateLimited("10.0.0.6"));
  // The oldest failure was 80 s ago; once it is exactly 5 minutes old it no
  // longer counts, and 7 are left.
  clock.Advance(minutes(5) - seconds(80) - seconds(1));
  EXPECT_TRUE(access.rateLimited("10.0.0.5"));
  clock.Advance(seconds(1));
  EXPECT_FALSE(access.rateLimited("10.0.0.5"));
  access.fail("10.0.0.5");
  EXPECT_TRUE(access.rateLimited("10.0.0.5"));
}

TEST(PanelAccessTest, LongRunningAgentForgetsOldSessionsAndFailures) {
  FakeClock clock;
  PanelAccess access(clock);
  std::string old = access.NewSession();
  for (int i = 0; i < 1000; ++i) access.fail("192.168.1." + std::to_string(i));
  clock.Advance(hours(13));
  std::string fresh = access.NewSession();
  EXPECT_FALSE(access.SessionValid(old));
  EXPECT_TRUE(access.SessionValid(fresh));
  EXPECT_FALSE(access.rateLimited("192.168.1.1"));
}

}  // namespace
}  // namespace vigla
