#pragma once

#include <string_view>

namespace vigla {

// The systemd unit of the service (sparvel-vigla.service beside this file),
// compiled in: the install command writes it and the Debian package ships
// the same file.
extern const std::string_view kUnitFile;

}  // namespace vigla
