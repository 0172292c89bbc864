#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vigla {

// De-duplication keys, each with the time it was first accepted.
using SeenKeys = std::map<std::string, WallTime, std::less<>>;

// The members of a seen-keys file of an earlier version whose value is an RFC 3339 time. Members of
// any other kind, and a text that is not one JSON object, contribute nothing.
SeenKeys DecodeSeenKeys(std::string_view text);

}  // namespace vigla
