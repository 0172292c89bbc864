#include "panel/access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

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
  const PanelAccess::Attempt attempt = access.BeginAttempt(address);
  if (attempt.refusal == Refusal::kNone) access.EndAttempt(address, attempt.began, failed);
  return attempt.refusal;
}

TEST(PanelAccessTest, EightFailuresInFiveMinutesLimitThatAddressOnly) {
  FakeClock clock;
  PanelAccess access(clock);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Try(access, "10.0.0.5", /*failed=*/true), Refusal::kNone) << i;
    clock.Advance(seconds(10));
  }
  EXPECT_EQ(access.BeginAttempt("10.0.0.5").refusal, Refusal::kTooManyFailures);
  EXPECT_EQ(Try(access, "10.0.0.6", true), Refusal::kNone);
  // The oldest failure was 80 s ago; once it is exactly 5 minutes old it no
  // longer counts, and 7 are left.
  clock.Advance(minutes(5) - seconds(80) - seconds(1));
  EXPECT_EQ(access.BeginAttempt("10.0.0.5").refusal, Refusal::kTooManyFailures);
  clock.Advance(seconds(1));
  EXPECT_EQ(Try(access, "10.0.0.5", true), Refusal::kNone);
  EXPECT_EQ(access.BeginAttempt("10.0.0.5").refusal, Refusal::kTooManyFailures);
}

TEST(PanelAccessTest, AttemptsUnderWayCountUntilJudged) {
  FakeClock clock;
  PanelAccess access(clock);
  // Sent together: each counts from its begin, so the ninth is refused
  // before any of them is judged.
  std::vector<PanelAccess::Attempt> under_way;
  for (int i = 0; i < 8; ++i) {
    under_way.push_back(access.BeginAttempt("10.0.0.5"));
    EXPECT_EQ(under_way.back().refusal, Refusal::kNone) << i;
    EXPECT_EQ(under_way.back().address_failures, static_cast<size_t>(i)) << i;
  }
  EXPECT_EQ(access.BeginAttempt("10.0.0.5").refusal, Refusal::kTooManyFailures);
  // A right password is not counted: one more passes after seven failures
  // and one success.
  for (int i = 0; i < 7; ++i) access.EndAttempt("10.0.0.5", under_way[i].began, /*failed=*/true);
  access.EndAttempt("10.0.0.5", under_way[7].began, /*failed=*/false);
  EXPECT_EQ(Try(access, "10.0.0.5", true), Refusal::kNone);
  EXPECT_EQ(access.BeginAttempt("10.0.0.5").refusal, Refusal::kTooManyFailures);
}

TEST(PanelAccessTest, FailuresAlsoCountPerNetworkButNotForTheMachineItself) {
  FakeClock clock;
  PanelAccess access(clock);
  struct Case {
    const char* what;
    std::function<std::string(int)> address;
    const char* neighbour;  // of the same network, never tried before
    const char* stranger;   // of another network
  } cases[] = {
      {"IPv4 /24", [](int i) { return "192.168.7." + std::to_string(i); }, "192.168.7.250", "192.168.8.1"},
      {"IPv6 /64", [](int i) { return fmt::format("2001:db8:1:2:{:x}::1", i); }, "2001:db8:1:2:ffff::9",
       "2001:db8:1:3::1"},
      {"IPv4 in IPv6 form", [](int i) { return "::ffff:10.9.9." + std::to_string(i); }, "10.9.9.200", "10.9.10.1"},
  };
  for (const Case& c : cases) {
    // Four failures from each of eight addresses: each address is within
    // its own limit, the network is not.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(Try(access, c.address(i / 4 + 1), true), Refusal::kNone) << c.what << i;
    EXPECT_EQ(access.BeginAttempt(c.address(1)).refusal, Refusal::kTooManyFailures) << c.what;
    PanelAccess::Attempt neighbour = access.BeginAttempt(c.neighbour);
    EXPECT_EQ(neighbour.refusal, Refusal::kTooManyFailures) << c.what;
    EXPECT_EQ(neighbour.network_failures, 32u) << c.what;
    EXPECT_EQ(Try(access, c.stranger, true), Refusal::kNone) << c.what;
  }
  // The machine itself counts by its address only, whatever its neighbours did.
  for (int i = 0; i < 32; ++i) Try(access, "127.0.0." + std::to_string(i / 4 + 2), true);
  EXPECT_EQ(access.BeginAttempt("127.0.0.9").refusal, Refusal::kTooManyFailures);
  EXPECT_EQ(Try(access, "127.0.0.1", true), Refusal::kNone);
  EXPECT_EQ(Try(access, "::1", true), Refusal::kNone);
  clock.Advance(minutes(5));
  EXPECT_EQ(Try(access, "192.168.7.250", true), Refusal::kNone);
}

TEST(PanelAccessTest, AddressesThatGaveTheRightPasswordAreNoStrangers) {
  FakeClock clock;
  PanelAccess access(clock);
  EXPECT_TRUE(access.BeginAttempt("10.0.0.5").stranger);
  access.Trust("10.0.0.5");
  EXPECT_FALSE(access.BeginAttempt("10.0.0.5").stranger);
  EXPECT_TRUE(access.BeginAttempt("10.0.0.6").stranger);
  // Only the latest kTrusted are remembered.
  for (size_t i = 0; i < PanelAccess::kTrusted; ++i) access.Trust("10.1.0." + std::to_string(i));
  EXPECT_TRUE(access.BeginAttempt("10.0.0.5").stranger);
  EXPECT_FALSE(access.BeginAttempt("10.1.0.0").stranger);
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
