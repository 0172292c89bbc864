#include "events/seen_keys.h"

#include "base/json.h"

namespace vigla {

SeenKeys DecodeSeenKeys(std::string_view text) {
  SeenKeys keys;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsObject()) return keys;
  for (const auto& [key, value] : parsed->AsObject()) {
    if (!value.IsText()) continue;
    Result<JsonTime> accepted = ParseRfc3339(value.AsText());
    if (accepted) keys.emplace(key, *accepted);
  }
  return keys;
}

}  // namespace vigla
