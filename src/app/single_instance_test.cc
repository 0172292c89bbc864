#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include "app/fake_panel_for_test.h"
#include "base/testing/child_process.h"
#include "panel/request_marker.h"

namespace vigla {
namespace {

SettingsValues Panel(int port, const char* host) {
  SettingsValues v;
  v.panel_port = port;
  v.panel_host = host;
  return v;
}

TEST(SingleInstanceTest, ProbeSeesAnyListenerOnLoopback) {
  FakePanel panel;
  EXPECT_TRUE(AlreadyRunning(Panel(panel.Port(), "0.0.0.0"), RealClock()));
  EXPECT_FALSE(AlreadyRunning(Panel(FreeLoopbackPort(), "0.0.0.0"), RealClock()));
  EXPECT_TRUE(panel.Requests().empty());  // the probe sends nothing
}

TEST(SingleInstanceTest, ShowRequestPostsWithTheMarker) {
  FakePanel panel;
  EXPECT_TRUE(RequestShow(Panel(panel.Port(), "127.0.0.1")));
  std::vector<std::string> requests = panel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /api/show HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find(std::string("\r\n") + kRequestMarkerHeader + ": " + kRequestMarkerValue + "\r\n"),
            std::string::npos)
      << requests[0];
}

TEST(SingleInstanceTest, ShowRequestFailsOnRefusalOrNoListener) {
  FakePanel refusing(403);
  EXPECT_FALSE(RequestShow(Panel(refusing.Port(), "localhost")));
  EXPECT_FALSE(RequestShow(Panel(FreeLoopbackPort(), "::1")));
}

TEST(SingleInstanceTest, PasswordProtectedPanelGetsNoShowRequest) {
  FakePanel panel;
  EXPECT_FALSE(RequestShow(Panel(panel.Port(), "0.0.0.0")));
  EXPECT_FALSE(RequestShow(Panel(panel.Port(), "Localhost")));
  EXPECT_TRUE(panel.Requests().empty());
}

TEST(SingleInstanceTest, ShowRequestGoesStraightToLoopbackWhateverProxyIsSet) {
  FakePanel panel;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  const bool shown = RequestShow(Panel(panel.Port(), "127.0.0.1"));
  ::unsetenv("http_proxy");
  EXPECT_TRUE(shown);
  EXPECT_EQ(panel.Requests().size(), 1u);
}

}  // namespace
}  // namespace vigla
