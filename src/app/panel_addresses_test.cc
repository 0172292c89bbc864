#include "app/panel_addresses.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(PanelAddressesTest, EveryAddressNamesTheLanOnesTooAndOneAddressOnlyItself) {
  const std::vector<std::string> lan{"192.168.1.20", "10.8.0.3"};
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0", {"http://127.0.0.1:8765/", "http://192.168.1.20:8765/", "http://10.8.0.3:8765/"}},
      {"::", {"http://127.0.0.1:8765/", "http://192.168.1.20:8765/", "http://10.8.0.3:8765/"}},
      {"", {"http://127.0.0.1:8765/", "http://192.168.1.20:8765/", "http://10.8.0.3:8765/"}},
      {"127.0.0.1", {"http://127.0.0.1:8765/"}},
      {"192.168.1.20", {"http://192.168.1.20:8765/"}},
      {"::1", {"http://[::1]:8765/"}},
      {"localhost", {"http://localhost:8765/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PanelAddresses(c.host, 8765, lan), c.want) << c.host;
  EXPECT_EQ(PanelAddresses("0.0.0.0", 9000, {}), (std::vector<std::string>{"http://127.0.0.1:9000/"}));
}

}  // namespace
}  // namespace vigla
