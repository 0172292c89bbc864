#include "app/single_instance.h"

#include <gtest/gtest.h>

#include "app/fake_panel_for_test.h"
#include "base/testing/child_process.h"
#include "panel/request_marker.h"

namespace vigla {
namespace {

SettingsValues Panel(int port, const char* host) {
  SettingsValues v;
  v.PanelPort = port;
  v.PanelHost = host;
  return v;
}

TEST(SingleInstanceTest, ProbeSeesAnyListenerOnLoopback) {
  FakePanel panel;
  EXPECT_TRUE(alreadyRunning(Panel(panel.port(), "0.0.0.0")));
  EXPECT_FALSE(alreadyRunning(Panel(FreeLoopbackPort(), "0.0.0.0")));
  EXPECT_TRUE(panel.requests().empty());  // the probe sends nothing
}

TEST(SingleInstanceTest, ShowRequestPostsWithTheMarker) {
  FakePanel panel;
  EXPECT_TRUE(requestShow(Panel(panel.port(), "127.0.0.1")));
  std::vector<std::string> requests = panel.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /api/show HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find(std::string("\r\n") + kRequestMarkerHeader + ": " + kRequestMarkerValue + "\r\n"),
            std::string::npos)
      << requests[0];
}

TEST(SingleInstanceTest, ShowRequestFailsOnRefusalOrNoListener) {
  FakePanel refusing(403);
  EXPECT_FALSE(requestShow(Panel(refusing.port(), "localhost")));
  EXPECT_FALSE(requestShow(Panel(FreeLoopbackPort(), "::1")));
}

TEST(SingleInstanceTest, PasswordProtectedPanelGetsNoShowRequest) {
  FakePanel panel;
  EXPECT_FALSE(requestShow(Panel(panel.port(), "0.0.0.0")));
  EXPECT_FALSE(requestShow(Panel(panel.port(), "Localhost")));
  EXPECT_TRUE(panel.requests().empty());
}

TEST(SingleInstanceTest, PanelUrlIsAlwaysLoopback) { EXPECT_EQ(PanelURL(8765), "http://127.0.0.1:8765/"); }

}  // namespace
}  // namespace vigla
