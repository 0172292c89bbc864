#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vigla {

// Where the machine's identity comes from: files tried in order, then the
// host name.
struct MachineIdentity {
  std::vector<std::string> files;
  std::function<std::string()> host_name;
};

// /etc/machine-id, /var/lib/dbus/machine-id, then the system's host name.
MachineIdentity SystemMachineIdentity();

// The first identity file whose content, trimmed of white space, is not
// empty; otherwise "vigla:" followed by the host name. The prefix is part of
// every key made from a host name: changing it makes such vaults unreadable.
std::string MachineSecret(const MachineIdentity& identity);

}  // namespace vigla
