#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vigla {

// De-duplication keys, each with the time it was first accepted, in byte
// order of the keys (the order of the seen file's members).
using SeenKeys = std::map<std::string, WallTime, std::less<>>;

// "seen_events.json" in the data directory.
std::string seenPath();

// The members of the seen file whose value is an RFC 3339 time. Members of
// any other kind, and a text that is not one JSON object, contribute nothing.
SeenKeys DecodeSeenKeys(std::string_view text);

// The seen file's text: one compact JSON object, members in byte order of
// their names, times in RFC 3339 UTC, no trailing newline.
std::string EncodeSeenKeys(const SeenKeys& keys);

// Drops the keys first accepted before `cutoff`.
void PruneSeenKeys(SeenKeys& keys, WallTime cutoff);

}  // namespace vigla
