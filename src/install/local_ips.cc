/*
 * Turns the system's interface list into dotted IPv4 text. LocalIPs fetches the list, lets
 * Ipv4Addresses filter it and then frees it; the result holds its own strings, so nothing points
 * into the freed list. If the list cannot be fetched, the result is empty.
 */
#include "install/local_ips.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>

namespace vigla {

std::vector<std::string> Ipv4Addresses(const ifaddrs* list) {
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> LocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out = Ipv4Addresses(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace vigla
