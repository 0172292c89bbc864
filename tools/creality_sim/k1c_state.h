#pragma once

#include "base/json.h"

namespace vigla::sim {

// The full state of an idle K1C, member for member as the printer sends it.
JsonObject K1cIdleState();

}  // namespace vigla::sim
