#pragma once

#include "base/status.h"

namespace vigla {

// Lifts the soft limit of open files to the hard one. Each printer holds a
// connection, so a farm of a thousand printers needs more than the usual
// soft limit of 1024, while the hard limit (systemd's default is 524288)
// is there for the asking.
Status RaiseOpenFileLimit();

}  // namespace vigla
