#include "net/panel_url.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(PanelUrlTest, HostPortAndPath) {
  struct Case {
    std::string host;
    int64_t port;
    std::string path;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 8765, "/", "http://127.0.0.1:8765/"},
      {"127.0.0.1", 9000, "/api/show", "http://127.0.0.1:9000/api/show"},
      {"192.168.1.20", 8765, "/", "http://192.168.1.20:8765/"},
      {"::1", 8765, "/", "http://[::1]:8765/"},
      {"fe80::1", 8765, "/api/status", "http://[fe80::1]:8765/api/status"},
      {"printer-box.local", 8765, "", "http://printer-box.local:8765"},
  };
  for (const Case& c : cases) EXPECT_EQ(PanelUrl(c.host, c.port, c.path), c.want) << c.host << " " << c.path;
}

TEST(PanelUrlTest, TheAgentReachesItsPanelOnTheLoopbackAddressItListensOn) {
  struct Case {
    const char* panel_host;
    const char* url;
  } cases[] = {{"0.0.0.0", "http://127.0.0.1:8765/"},
               {"::", "http://127.0.0.1:8765/"},
               {"127.0.0.1", "http://127.0.0.1:8765/"},
               {"localhost", "http://127.0.0.1:8765/"},
               {"::1", "http://[::1]:8765/"}};
  for (const Case& c : cases) EXPECT_EQ(PanelUrl(PanelLoopbackHost(c.panel_host), 8765), c.url) << c.panel_host;
}

}  // namespace
}  // namespace vigla
