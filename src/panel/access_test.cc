#include "panel/access.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/testing/fake_clock.h"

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

using Refusal = PanelAccess::Refusal;

// One attempt from the address, judged at once.
Refusal Try(PanelAccess& access, const std::string& address, bool failed) {
  const Refusal refusal = access.BeginAttempt(address);
  if (refusal == Refusal::kNone) access.EndAttempt(address, failed);
  return refusal;
}

TEST(PanelAccessTest, EightFailuresInFiveMinutesLimitThatAddressOnly) {
  FakeClock clock;
  PanelAccess access(clock);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Try(access, "10.0.0.5", /*failed=*/true), Refusal::kNone) << i;
    clock.Advance(seconds(10));
  }
  EXPECT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kTooManyFailures);
  EXPECT_EQ(Try(access, "10.0.0.6", true), Refusal::kNone);
  // The oldest failure was 80 s ago; once it is exactly 5 minutes old it no
  // longer counts, and 7 are left.
  clock.Advance(minutes(5) - seconds(80) - seconds(1));
  EXPECT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kTooManyFailures);
  clock.Advance(seconds(1));
  EXPECT_EQ(Try(access, "10.0.0.5", true), Refusal::kNone);
  EXPECT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kTooManyFailures);
}

TEST(PanelAccessTest, AttemptsUnderWayCountUntilJudgedAndOneAddressHasOneAtATime) {
  FakeClock clock;
  PanelAccess access(clock);
  ASSERT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kNone);
  // Sent together with the first: refused before any is judged.
  EXPECT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kBusy);
  EXPECT_EQ(access.BeginAttempt("10.0.0.7"), Refusal::kNone);
  access.EndAttempt("10.0.0.7", /*failed=*/false);
  // A right password is not counted: eight more failures still pass after
  // seven failures and one success.
  access.EndAttempt("10.0.0.5", /*failed=*/false);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Try(access, "10.0.0.5", true), Refusal::kNone) << i;
  EXPECT_EQ(access.BeginAttempt("10.0.0.5"), Refusal::kTooManyFailures);

  // Seven failures and one under way fill the limit of another address.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Try(access, "10.0.0.8", true), Refusal::kNone) << i;
  ASSERT_EQ(access.BeginAttempt("10.0.0.8"), Refusal::kNone);
  EXPECT_EQ(access.BeginAttempt("10.0.0.8"), Refusal::kTooManyFailures);
  access.EndAttempt("10.0.0.8", false);
  EXPECT_EQ(Try(access, "10.0.0.8", false), Refusal::kNone);
}

TEST(PanelAccessTest, LongRunningAgentForgetsOldSessionsAndFailures) {
  FakeClock clock;
  PanelAccess access(clock);
  std::string old = access.NewSession();
  for (int i = 0; i < 1000; ++i) Try(access, "192.168.1." + std::to_string(i), true);
  clock.Advance(hours(13));
  std::string fresh = access.NewSession();
  EXPECT_FALSE(access.SessionValid(old));
  EXPECT_TRUE(access.SessionValid(fresh));
  EXPECT_EQ(Try(access, "192.168.1.1", true), Refusal::kNone);
}

}  // namespace
}  // namespace vigla
