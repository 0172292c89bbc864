#include "app/panel_addresses.h"

#include "net/panel_url.h"

namespace vigla {

std::vector<std::string> PanelAddresses(std::string_view host, int64_t port, const std::vector<std::string>& lan_ips) {
  if (!host.empty() && host != "0.0.0.0" && host != "::") return {PanelUrl(host, port)};
  std::vector<std::string> addresses{PanelUrl(PanelLoopbackHost(host), port)};
  for (const std::string& ip : lan_ips) addresses.push_back(PanelUrl(ip, port));
  return addresses;
}

}  // namespace vigla
