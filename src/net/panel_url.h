#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vigla {

// The address on which the agent reaches its own panel from this machine,
// whatever address the panel listens on.
inline constexpr std::string_view kPanelLoopbackHost = "127.0.0.1";

// "http://host:port" followed by path, with an IPv6 literal in brackets as a
// URL needs it. The path begins with "/", or is empty for the bare address
// that people are told to type.
std::string PanelUrl(std::string_view host, int64_t port, std::string_view path = "/");

}  // namespace vigla
