#pragma once

#include <cstddef>

#include "base/status.h"

namespace vigla {

// A source of bytes read in pieces, such as the data connection of a file
// transfer.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most n bytes into buf. Returns how many were read; 0 means the
  // source has ended. Blocks until at least one byte, the end or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace vigla
