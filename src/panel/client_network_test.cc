#include "panel/client_network.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(ClientNetworkTest, AddressesFallIntoTheirSlash24OrSlash64) {
  struct Case {
    const char* address;
    const char* network;
  } cases[] = {
      {"192.168.1.77", "192.168.1.0/24"},
      {"::ffff:192.168.1.77", "192.168.1.0/24"},
      {"2001:db8:aa:bb:cc:dd:ee:ff", "2001:db8:aa:bb::/64"},
      {"fe80::1234", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientNetwork(c.address), c.network) << c.address;
}

TEST(ClientNetworkTest, OnlyTheTwoLoopbackAddressesAreTheMachineItself) {
  EXPECT_TRUE(IsMachineItself("127.0.0.1"));
  EXPECT_TRUE(IsMachineItself("::1"));
  for (const char* other : {"127.0.0.2", "127.1.0.1", "::ffff:127.0.0.1", "192.168.1.1", ""}) {
    EXPECT_FALSE(IsMachineItself(other)) << other;
  }
}

}  // namespace
}  // namespace vigla
