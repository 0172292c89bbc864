#pragma once

#include <cstddef>
#include <string>

namespace vigla {

// n bytes from the system's cryptographic random source. Blocks until the
// kernel's pool is ready; aborts if the source is unusable, since every
// caller needs secrets that must not be guessable.
std::string RandomBytes(size_t n);

}  // namespace vigla
