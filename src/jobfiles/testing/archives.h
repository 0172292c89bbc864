#pragma once

#include <string>

#include "jobfiles/archive_sink.h"

namespace vigla::testing {

// A downloaded archive held in memory.
inline JobArchive ArchiveInMemory(std::string bytes) {
  JobArchive archive;
  archive.size = bytes.size();
  archive.bytes = std::move(bytes);
  return archive;
}

}  // namespace vigla::testing
