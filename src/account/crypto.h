#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vigla {

// PBKDF2 with HMAC-SHA-256.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length);

// AES-256-GCM with a fresh 12-byte nonce: nonce, ciphertext, 16-byte tag.
// The additional data is bound into the tag without being stored.
constexpr size_t kGcmNonceBytes = 12;
constexpr size_t kGcmTagBytes = 16;
Result<std::string> AesSeal(std::string_view key, std::string_view plaintext, std::string_view additional);
// Fails with "bozuk" for data shorter than a nonce, and with an
// authentication error for a wrong key, wrong additional data or changed
// bytes.
Result<std::string> AesOpen(std::string_view key, std::string_view sealed, std::string_view additional);

// The SHA-256 digest of data in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a secret was guessed right.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vigla
