/*
 * Yields a text that identifies the machine, taken from the first usable file or else from the
 * host name.
 */
#include "account/machine_identity.h"

#include <unistd.h>
#include <climits>

#include "base/files.h"
#include "base/num.h"

namespace vigla {
namespace {

constexpr char kHostNamePrefix[] = "vigla:";
static_assert(sizeof(kHostNamePrefix) - 1 == 6);

std::string SystemHostName() {
  // The zeroed buffer and the byte held back from gethostname keep the name terminated even if it
  // is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

MachineIdentity SystemMachineIdentity() {
  return MachineIdentity{{"/etc/machine-id", "/var/lib/dbus/machine-id"}, SystemHostName};
}

std::string MachineSecret(const MachineIdentity& identity) {
  for (const std::string& path : identity.files) {
    Result<std::string> content = ReadFile(path, 4096);
    // An unreadable file is passed over just like a blank one.
    if (!content) continue;
    std::string_view trimmed = TrimSpace(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Calling an empty std::function would throw, so without one the result is the bare prefix.
  return kHostNamePrefix + (identity.host_name ? identity.host_name() : std::string());
}

}  // namespace vigla
