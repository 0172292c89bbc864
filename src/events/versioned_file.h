#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/mutex.h"

namespace vigla {

// A file that holds one version of some state its owner keeps under a lock
// of its own: written outside that lock, through a temporary file and a
// rename (a crash or power loss leaves the previous version whole), and once
// per version. Writers that come while one writes wait for it, and the first
// of them writes for them all. A failed write only means that the file stays
// behind until the next version tries again.
class VersionedFile {
 public:
  struct Snapshot {
    uint64_t version = 0;
    std::string text;
  };

  // An empty path writes nothing.
  explicit VersionedFile(std::string path) : path_(std::move(path)) {}

  // Brings the file up to what `snapshot` gives: called with the version the
  // file holds, it takes the owner's lock and returns the current version
  // with its text, or nothing when the file holds it already.
  template <typename TakeSnapshot>
  void Write(TakeSnapshot&& snapshot) EXCLUDES(mu_) {
    if (path_.empty()) return;
    MutexLock lock(mu_);
    std::optional<Snapshot> current = snapshot(written_);
    if (current && WriteFileAtomic(path_, current->text).ok()) written_ = current->version;
  }

  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  Mutex mu_;
  uint64_t written_ GUARDED_BY(mu_) = 0;  // the version the file holds
};

}  // namespace vigla
