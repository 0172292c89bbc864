#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vigla {

// The address on which the agent reaches its own panel from this machine
// when the panel listens on panel_host: "::1" for a panel on "::1" alone,
// 127.0.0.1 for every other (on every address, loopback ones included, and
// on a name for 127.0.0.1).
std::string_view PanelLoopbackHost(std::string_view panel_host);

// "http://host:port" followed by path, with an IPv6 literal in brackets as a
// URL needs it. The path begins with "/", or is empty for the bare address
// that people are told to type.
std::string PanelUrl(std::string_view host, int64_t port, std::string_view path = "/");

}  // namespace vigla
