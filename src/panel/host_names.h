#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vigla {

// The names by which a browser may reach the panel in network mode: an IP
// address written as it is, "localhost", the machine's host name alone,
// with ".local" and with each of its DNS domains, and the names the user
// adds. Any other Host is refused, so that a page of a name the attacker
// controls and points at this machine (DNS rebinding) cannot use the panel
// from the owner's own browser.
class PanelHostNames {
 public:
  // From the machine's host name and the domain and search lines of
  // /etc/resolv.conf.
  static PanelHostNames OfMachine();

  PanelHostNames(const std::string& host_name, const std::vector<std::string>& domains);

  // `host`: the Host header without its port, in lower case. `added`: the
  // panelHosts setting.
  bool Allows(std::string_view host, const std::vector<std::string>& added) const;

 private:
  std::vector<std::string> names_;  // in lower case
};

}  // namespace vigla
