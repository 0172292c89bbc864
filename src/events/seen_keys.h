#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vigla {

// De-duplication keys, each with the time it was first accepted.
using SeenKeys = std::map<std::string, WallTime, std::less<>>;

// The members of the seen file whose value is an RFC 3339 time. Members of
// any other kind, and a text that is not one JSON object, contribute nothing.
SeenKeys DecodeSeenKeys(std::string_view text);

// The seen keys as the hub holds them, ready to be written. Each key's
// member of the seen file is encoded once, when the key arrives: a farm
// keeps thousands of keys and writes the file for every new one, so a new
// key must cost encoding that key and joining the members, not encoding
// every key again. Keys are UTF-8 (the hub repairs them before they come).
class SeenKeySet {
 public:
  SeenKeySet() = default;
  explicit SeenKeySet(const SeenKeys& keys);

  // Adds a key first accepted at `accepted`; false, and nothing changes,
  // when the key is already there.
  bool Insert(std::string_view key, WallTime accepted);

  // Drops the keys first accepted before `cutoff`.
  void Prune(WallTime cutoff);

  // The seen file's text: one compact JSON object, members in byte order of
  // their names, times in RFC 3339 UTC, no trailing newline.
  std::string Text() const;

 private:
  struct Entry {
    WallTime accepted;
    std::string member;  // "key":"time"
  };

  std::map<std::string, Entry, std::less<>> entries_;
  size_t members_size_ = 0;  // of all members together
};

}  // namespace vigla
