#pragma once

#include <string>

namespace vigla {

// The network a client address belongs to, as hosts on one LAN share it:
// "a.b.c.0/24" for IPv4 (also written in IPv6's mapped form), the first 64
// bits and "/64" for IPv6, where one host may take any number of addresses.
// A text that is no address stands for itself.
std::string ClientNetwork(const std::string& address);

// The machine itself, or a tunnel to it: exactly 127.0.0.1 or ::1.
bool IsMachineItself(const std::string& address);

}  // namespace vigla
