#include "app/service_watchdog.h"

#include <gtest/gtest.h>

#include "app/fake_notify_socket_for_test.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The loop runs in the test's own thread on a fake clock; the pings go to a
// real datagram socket.
class ServiceWatchdogTest : public ::testing::Test {
 protected:
  ServiceWatchdogTest() { EXPECT_TRUE(socket_.Bound()); }

  // Moves the clock by the ping interval and says whether a ping came.
  bool PingAfter(std::chrono::nanoseconds step) {
    clock_.Advance(step);
    io_.poll();
    return Received() > 0;
  }
  int Received() {
    int count = 0;
    while (std::optional<std::string> message = socket_.Next(std::chrono::milliseconds(0))) {
      EXPECT_EQ(*message, "WATCHDOG=1");
      ++count;
    }
    return count;
  }

  TempDir dir_;
  FakeNotifySocket socket_{dir_.File("notify")};
  FakeClock clock_;
  asio::io_context io_;  // before the clock goes, with the watchdog's timer
};

TEST_F(ServiceWatchdogTest, PingsAtHalfTheTimeoutWhileWorkersWaitOrMoveOn) {
  const SystemdNotifier systemd(socket_.Path(), seconds(60));
  ProgressMeter publishing(clock_);
  ProgressChecks checks;
  checks.Add("Olay yayımlama", publishing, minutes(3));
  asio::co_spawn(io_, KeepWatchdog(systemd, checks, clock_), asio::detached);
  io_.poll();
  EXPECT_EQ(Received(), 1);  // at once
  EXPECT_FALSE(PingAfter(seconds(29)));
  EXPECT_TRUE(PingAfter(seconds(1)));
  {
    // Busy within its limit: still well.
    ProgressMeter::Busy busy(publishing);
    EXPECT_TRUE(PingAfter(seconds(30)));
    EXPECT_TRUE(PingAfter(seconds(30)));
  }
  EXPECT_TRUE(PingAfter(seconds(30)));
}

TEST_F(ServiceWatchdogTest, AStalledWorkerStopsThePingsUntilItMovesOn) {
  const SystemdNotifier systemd(socket_.Path(), seconds(60));
  ProgressMeter loop_side(clock_);
  ProgressMeter publishing(clock_);
  ProgressChecks checks;
  checks.Add("Canlı iş yazımı", loop_side, minutes(1));
  checks.Add("Olay yayımlama", publishing, minutes(3));
  asio::co_spawn(io_, KeepWatchdog(systemd, checks, clock_), asio::detached);
  io_.poll();
  EXPECT_EQ(Received(), 1);
  std::optional<ProgressMeter::Busy> stuck;
  stuck.emplace(publishing);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(PingAfter(seconds(30))) << i;  // three minutes
  // Past its limit: no more pings, so systemd restarts the agent.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(PingAfter(seconds(30))) << i;
  stuck.reset();
  EXPECT_TRUE(PingAfter(seconds(30)));
}

TEST_F(ServiceWatchdogTest, NoWatchdogNoPings) {
  const SystemdNotifier systemd(socket_.Path(), seconds(0));
  ProgressChecks checks;
  bool ended = false;
  asio::co_spawn(io_, KeepWatchdog(systemd, checks, clock_), [&](std::exception_ptr) { ended = true; });
  io_.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
  EXPECT_EQ(Received(), 0);
}

TEST(SystemdNotifierTest, MessagesReachAPathOrAnAbstractSocketAndNoSocketIsNoService) {
  TempDir dir;
  FakeNotifySocket at_path(dir.File("notify"));
  ASSERT_TRUE(SystemdNotifier(at_path.Path(), seconds(0)).Notify("READY=1").ok());
  EXPECT_EQ(at_path.Next(), "READY=1");

  // An abstract name: systemd's own form, "@" for the leading zero byte.
  const std::string abstract = "vigla-notify-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
            0);
  ASSERT_TRUE(SystemdNotifier("@" + abstract, seconds(0)).Notify("WATCHDOG=1").ok());
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "WATCHDOG=1");

  EXPECT_FALSE(SystemdNotifier("", seconds(0)).Supervised());
  EXPECT_TRUE(SystemdNotifier("", seconds(0)).Notify("READY=1").ok());
  EXPECT_FALSE(SystemdNotifier("relative/path", seconds(0)).Notify("READY=1").ok());
  EXPECT_FALSE(SystemdNotifier(dir.File("nobody-listens"), seconds(0)).Notify("READY=1").ok());
}

}  // namespace
}  // namespace vigla
