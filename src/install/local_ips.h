#pragma once

#include <ifaddrs.h>
#include <string>
#include <vector>

namespace vigla {

// The machine's IPv4 addresses for the printed panel addresses: interface
// addresses with a network mask that are not loopback, in the system's order.
// IPv4-mapped IPv6 addresses count as IPv4; other IPv6 addresses never do.
std::vector<std::string> LocalIPs();

// The same choice over a given interface list.
std::vector<std::string> Ipv4Addresses(const ifaddrs* list);

}  // namespace vigla
