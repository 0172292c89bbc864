#include "events/seen_keys.h"

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"

namespace vigla {

std::string seenPath() { return JoinPath(DataDir(), "seen_events.json"); }

SeenKeys DecodeSeenKeys(std::string_view text) {
  SeenKeys keys;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return keys;
  for (const auto& [key, value] : parsed->as_object()) {
    if (!value.is_text()) continue;
    Result<JsonTime> accepted = ParseRfc3339(value.as_text());
    if (accepted) keys.emplace(key, *accepted);
  }
  return keys;
}

std::string EncodeSeenKeys(const SeenKeys& keys) {
  std::string out = "{";
  for (const auto& [key, accepted] : keys) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, FormatRfc3339(accepted));
  }
  out += '}';
  return out;
}

void PruneSeenKeys(SeenKeys& keys, WallTime cutoff) {
  std::erase_if(keys, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

}  // namespace vigla
