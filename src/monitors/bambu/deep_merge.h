#pragma once

#include "base/json.h"

namespace vigla {

// Merges a printer report into the state built from the reports before it,
// in place. An object meets an object: merged member by member, by the same
// rule. Anything else (texts, numbers, null, arrays, or an object where the
// state held none) replaces the stored value whole; arrays are never merged
// item by item, so a report's "hms" or tray list is the whole new list.
// Members the report does not mention stay as they are.
void deepMerge(JsonObject& dst, JsonObject src);

}  // namespace vigla
