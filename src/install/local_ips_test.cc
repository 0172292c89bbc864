/*
 * Checks the address filter against hand-built interface lists and once against the real machine.
 * InterfaceList chains its adders, each storing an address and linking a new entry behind the
 * last, so the order of the calls is the order of the list. The entries point into the builder, so
 * it must outlive any use of Head().
 */
#include "install/local_ips.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <deque>

namespace vigla {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An interface list as getifaddrs hands it out, built entry by entry.
class InterfaceList {
 public:
  InterfaceList& V4(const char* addr, bool with_mask = true) {
    sockaddr_storage& a = Store();
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &in->sin_addr);
    return Add(&a, with_mask);
  }
  InterfaceList& V6(const char* addr) {
    sockaddr_storage& a = Store();
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
    return Add(&a, true);
  }
  InterfaceList& Family(sa_family_t family) {
    sockaddr_storage& a = Store();
    a.ss_family = family;
    return Add(&a, true);
  }
  InterfaceList& NoAddress() { return Add(nullptr, false); }

  // With no entries this is null, which the filter takes as an empty list.
  const ifaddrs* Head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  // The new element is value-initialized, so fields the adders leave alone are zero.
  sockaddr_storage& Store() { return storage_.emplace_back(); }
  InterfaceList& Add(sockaddr_storage* addr, bool with_mask) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>("eth0");
    e.ifa_addr = reinterpret_cast<sockaddr*>(addr);
    // The filter looks only at whether a mask is present, so all entries can share one blank mask.
    e.ifa_netmask = with_mask ? reinterpret_cast<sockaddr*>(&mask_) : nullptr;
    // The new entry's own ifa_next is already null, so the list is properly ended after each call.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
    return *this;
  }

  std::deque<sockaddr_storage> storage_;  // deques keep addresses stable
  std::deque<ifaddrs> entries_;
  sockaddr_storage mask_{};
};

TEST(LocalIPs, KeepsNonLoopbackIPv4WithMaskInOrder) {
  InterfaceList list;
  list.V4("127.0.0.1")
      .V4("192.168.1.20")
      .Family(AF_PACKET)
      .V6("fe80::1")
      .V6("::1")
      .V6("::ffff:10.0.0.5")
      .V6("::ffff:127.0.0.1")
      .V4("172.16.0.1", /*with_mask=*/false)
      .NoAddress()
      .V4("127.1.2.3")
      .V4("10.9.8.7");
  EXPECT_THAT(Ipv4Addresses(list.Head()), ElementsAre("192.168.1.20", "10.0.0.5", "10.9.8.7"));
}

TEST(LocalIPs, OnlyLoopbackAndIPv6GiveNothing) {
  InterfaceList list;
  list.V4("127.0.0.1").V6("::1").V6("2001:db8::5");
  EXPECT_THAT(Ipv4Addresses(list.Head()), IsEmpty());
  EXPECT_THAT(Ipv4Addresses(nullptr), IsEmpty());
}

// Real addresses differ between machines, so only their form is checked; a machine with none
// passes too.
TEST(LocalIPs, ThisMachinesAddressesAreDottedIPv4) {
  for (const std::string& ip : LocalIPs()) {
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
  }
}

}  // namespace
}  // namespace vigla
