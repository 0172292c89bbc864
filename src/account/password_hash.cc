/*
 * Hashes passwords with a random salt and verifies them by deriving again with the salt read from
 * the stored text.
 */
#include "account/password_hash.h"

#include <optional>

#include "account/crypto.h"
#include "base/base64.h"
#include "base/random.h"

namespace vigla {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// The count is not stored with the hash, so changing it makes existing hashes fail to verify.
constexpr int kIterations = 300000;

}  // namespace

std::string HashPassword(std::string_view password) {
  std::string salt = RandomBytes(kSaltBytes);
  return Base64Encode(salt + Pbkdf2Sha256(password, salt, kIterations, kHashBytes));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::optional<std::string> decoded = Base64Decode(stored);
  // The exact size, 16 + 32 = 48 bytes, makes both substr calls below valid.
  if (!decoded || decoded->size() != kSaltBytes + kHashBytes) return false;
  std::string_view bytes(*decoded);
  std::string derived = Pbkdf2Sha256(password, bytes.substr(0, kSaltBytes), kIterations, kHashBytes);
  return ConstantTimeEqual(derived, bytes.substr(kSaltBytes));
}

}  // namespace vigla
