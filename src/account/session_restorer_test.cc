#include "account/session_restorer.h"

#include <gtest/gtest.h>
#include <atomic>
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

using namespace std::chrono;

// A start during an outage of the token service, played by the forwarder in
// front of the Auth emulator, on a fake clock.
class SessionRestorerTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // auth_ could still be null when it is dereferenced below.
    if (HasFatalFailure()) return;
    Result<std::unique_ptr<AuthForwarder>> forwarder = AuthForwarder::Start(*auth_);
    ASSERT_TRUE(forwarder) << forwarder.error().message();
    forwarder_ = std::move(*forwarder);
    // EmulatorConfig names the Auth emulator itself; the outer call puts the forwarder's address
    // in its place, so that faults can reach the client's requests.
    config_ = WithEmulatorHosts(EmulatorConfig(*auth_, nullptr), forwarder_->Host().c_str(), nullptr);
    email_ = AuthEmulator::NewEmail();
    Result<std::string> uid = auth_->CreateUser(email_, "password1");
    ASSERT_TRUE(uid) << uid.error().message();
    uid_ = *uid;
    // The run before this start signed in.
    Firebase earlier(config_, vault_, clock_);
    // What this leaves in vault_ is all the tests get from it, as the client is gone when SetUp
    // returns. No fault is set yet, so the sign-in passes.
    ASSERT_TRUE(earlier.SignIn(email_, "password1").ok());
  }
  // Waits until the restorer sleeps before its next attempt; the wait's length.
  nanoseconds RestorerWait() {
    // A pending alarm is the sign that the restorer's thread has reached its sleep. If none
    // appears, the result is a zero wait, which matches no expected length.
    EXPECT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1; }));
    return clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now();
  }

  std::unique_ptr<AuthForwarder> forwarder_;
  FirebaseConfig config_;
  std::string email_;
};

TEST_F(SessionRestorerTest, AnOutageAtStartEndsWithTheSessionBackAfterGrowingWaits) {
  // The token service fails the start's restore and nine retries, then
  // comes back.
  ASSERT_TRUE(forwarder_->AddFault({{"pathContains", "securetoken"}, {"status", 503}, {"times", 10}}).ok());
  Firebase fb(config_, vault_, clock_);
  ASSERT_FALSE(fb.Restore());
  EXPECT_TRUE(fb.HasStoredSession());
  EXPECT_NE(Log().find("Oturum şimdilik geri yüklenemedi (oturum yenileme hizmeti yanıt vermedi (503 "
                       "UNAVAILABLE)); saklanan oturum korunuyor"),
            std::string::npos)
      << Log();

  std::atomic<int> restored{0};
  fb.OnSessionBack([&] {
    EXPECT_TRUE(fb.SignedIn());
    ++restored;
  });
  SessionRestorer restorer(fb, clock_);
  restorer.RetryWhileKept();
  for (seconds want : {5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s, 600s}) {
    ASSERT_EQ(RestorerWait(), want);
    EXPECT_EQ(restored, 0);
    clock_.Advance(want);
  }
  ASSERT_TRUE(Eventually([&] { return restored == 1; }));
  EXPECT_EQ(fb.UID(), uid_);
  EXPECT_TRUE(fb.HasStoredSession());
  // Done: no further attempt waits.
  EXPECT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 0; }));
}

TEST_F(SessionRestorerTest, ATokenRejectedForGoodEndsTheRetries) {
  ASSERT_TRUE(forwarder_
                  ->AddFault({{"pathContains", "securetoken"},
                              {"status", 502},
                              {"times", 1},
                              {"body", "<html><body>Bad gateway</body></html>"}})
                  .ok());
  Firebase fb(config_, vault_, clock_);
  ASSERT_FALSE(fb.Restore());
  std::atomic<int> restored{0};
  fb.OnSessionBack([&] { ++restored; });
  SessionRestorer restorer(fb, clock_);
  restorer.RetryWhileKept();
  ASSERT_EQ(RestorerWait(), 5s);
  ASSERT_TRUE(auth_->DisableUser(uid_).ok());
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !fb.HasStoredSession(); }));
  EXPECT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 0; }));
  EXPECT_EQ(restored, 0);
  EXPECT_NE(Log().find("Oturum geri yüklenemedi: Bu hesap devre dışı."), std::string::npos) << Log();
}

TEST_F(SessionRestorerTest, NothingToRetryWithoutAStoredSessionOrWhenSignedIn) {
  Firebase fb(config_, vault_, clock_);
  ASSERT_TRUE(fb.Restore());
  fb.OnSessionBack([] { ADD_FAILURE() << "restored twice"; });
  SessionRestorer signed_in(fb, clock_);
  signed_in.RetryWhileKept();
  fb.SignOut();
  SessionRestorer signed_out(fb, clock_);
  signed_out.RetryWhileKept();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
}

}  // namespace
}  // namespace vigla
