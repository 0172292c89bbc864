#pragma once

#include <string>
#include <string_view>

namespace vigla {

// The panel password's one-way hash: Base64 of a fresh 16-byte salt and 32
// bytes of PBKDF2-HMAC-SHA-256 (300,000 iterations), always 64 characters.
std::string HashPassword(std::string_view password);

// True only when stored is such a hash of password. An empty, malformed or
// differently sized stored text never verifies. The comparison takes the
// same time wherever the bytes differ.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace vigla
