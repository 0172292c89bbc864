#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vigla {

// The addresses to print for the panel listening on host and port. On every
// address ("0.0.0.0", "::" or none), the loopback one and one for each of
// the machine's LAN addresses (lan_ips), so that a board without a screen
// says where to point a browser; otherwise the address it listens on.
std::vector<std::string> PanelAddresses(std::string_view host, int64_t port, const std::vector<std::string>& lan_ips);

}  // namespace vigla
