#include "net/panel_url.h"

#include <fmt/format.h>

namespace vigla {

std::string_view PanelLoopbackHost(std::string_view panel_host) { return panel_host == "::1" ? "::1" : "127.0.0.1"; }

std::string PanelUrl(std::string_view host, int64_t port, std::string_view path) {
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}{}", host, port, path);
  return fmt::format("http://{}:{}{}", host, port, path);
}

}  // namespace vigla
