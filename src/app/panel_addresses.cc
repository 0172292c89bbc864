#include "app/panel_addresses.h"

#include <fmt/format.h>

namespace vigla {

std::vector<std::string> PanelAddresses(std::string_view host, int64_t port, const std::vector<std::string>& lan_ips) {
  auto url = [port](std::string_view address) {
    // An IPv6 literal stands in brackets in a URL.
    if (address.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}/", address, port);
    return fmt::format("http://{}:{}/", address, port);
  };
  if (!host.empty() && host != "0.0.0.0" && host != "::") return {url(host)};
  std::vector<std::string> addresses{url("127.0.0.1")};
  for (const std::string& ip : lan_ips) addresses.push_back(url(ip));
  return addresses;
}

}  // namespace vigla
