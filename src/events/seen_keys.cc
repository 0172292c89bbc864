#include "events/seen_keys.h"

#include "base/files.h"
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

SeenKeySet::SeenKeySet(const SeenKeys& keys) {
  for (const auto& [key, accepted] : keys) Insert(key, accepted);
}

bool SeenKeySet::Insert(std::string_view key, WallTime accepted) {
  auto at = entries_.lower_bound(key);
  if (at != entries_.end() && at->first == key) return false;
  std::string member;
  AppendJsonString(member, key);
  member += ':';
  AppendJsonString(member, FormatRfc3339(accepted));
  members_size_ += member.size();
  entries_.emplace_hint(at, key, Entry{accepted, std::move(member)});
  return true;
}

void SeenKeySet::Prune(WallTime cutoff) {
  std::erase_if(entries_, [&](const auto& entry) {
    if (entry.second.accepted >= cutoff) return false;
    members_size_ -= entry.second.member.size();
    return true;
  });
}

std::string SeenKeySet::Text() const {
  std::string out;
  out.reserve(members_size_ + entries_.size() + 2);
  out += '{';
  for (const auto& [key, entry] : entries_) {
    if (out.size() > 1) out += ',';
    out += entry.member;
  }
  out += '}';
  return out;
}

}  // namespace vigla
