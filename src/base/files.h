#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vigla {

// Writes data to path + ".tmp" (created with permissions 0600, an old
// temporary file truncated), flushes it to the disk and renames it onto path,
// so that readers see either the old or the new file whole, even after a
// power loss. On failure the old file stays and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Reads a whole file; files larger than max_bytes are refused.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

// Joins a directory and a name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates the directory and its missing parents with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);

}  // namespace vigla
