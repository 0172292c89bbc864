#include "panel/host_names.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(PanelHostNamesTest, AddressesTheMachinesNamesAndTheAddedOnesPassOthersDoNot) {
  const PanelHostNames names("Pi-Farm", {"lan", "example.org."});
  const std::vector<std::string> added = {"Printers.Example"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20", true},
      {"[fe80::1]", true},
      {"::1", true},
      {"localhost", true},
      {"pi-farm", true},
      {"pi-farm.local", true},
      {"pi-farm.lan", true},
      {"pi-farm.example.org", true},
      {"pi-farm.example.org.", true},
      {"printers.example", true},
      {"evil.example", false},
      {"pi-farm.evil.example", false},
      {"pi-farm.local.evil.example", false},
      {"192.168.1.20.evil.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names.Allows(c.host, added), c.allowed) << c.host;
  EXPECT_FALSE(names.Allows("printers.example", {}));
}

TEST(PanelHostNamesTest, AHostNameWithItsDomainIsKnownByItsFirstLabelToo) {
  const PanelHostNames names("pi.home.arpa", {});
  for (const char* host : {"pi.home.arpa", "pi", "pi.local"}) EXPECT_TRUE(names.Allows(host, {})) << host;
  const PanelHostNames nameless("", {"lan"});
  EXPECT_TRUE(nameless.Allows("localhost", {}));
  EXPECT_FALSE(nameless.Allows(".lan", {}));
  EXPECT_FALSE(nameless.Allows(".local", {}));
}

}  // namespace
}  // namespace vigla
