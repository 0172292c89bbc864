/*
 * Wraps OpenSSL's EVP calls for hashing, key derivation and authenticated encryption. Sealing and
 * opening share one setup step, which yields a null context on a bad key or nonce size or an
 * OpenSSL failure; both turn that into an internal error. A sealed string carries its own nonce
 * and tag, so opening needs just the key and the same additional data. Hashing and key derivation
 * have no error result and abort instead.
 */
#include "account/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <cstdlib>
#include <memory>

#include "base/random.h"

namespace vigla {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Status CipherError() { return Error(ErrorCode::kInternal, "AES-GCM kurulamadı"); }

// Creates the context and sets key and nonce; the standard GCM nonce length
// of 12 bytes needs no extra setting.
CipherContext Start(bool encrypt, std::string_view key, std::string_view nonce) {
  // OpenSSL takes bare pointers and reads 32 key bytes whatever the view's length, so a shorter
  // key would be read past its end.
  if (key.size() != 32 || nonce.size() != kGcmNonceBytes) return nullptr;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce))
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce));
  // The move must be spelled out: a conditional expression does not move a local implicitly, and a
  // unique_ptr cannot be copied.
  return ok == 1 ? std::move(ctx) : nullptr;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xaf becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(length), Bytes(out)) != 1) {
    // Only an allocation failure gets here; no caller could go on safely.
    std::abort();
  }
  return out;
}

Result<std::string> AesSeal(std::string_view key, std::string_view plaintext, std::string_view additional) {
  const std::string nonce = RandomBytes(kGcmNonceBytes);
  CipherContext ctx = Start(true, key, nonce);
  if (!ctx) return CipherError();
  // The nonce stays in front and the rest is encrypted in place behind it: 13 bytes of plaintext
  // give 12 + 13 + 16 = 41.
  std::string out = nonce;
  out.resize(kGcmNonceBytes + plaintext.size() + kGcmTagBytes);
  unsigned char* cipher = Bytes(out) + kGcmNonceBytes;
  int n = 0;
  int final_n = 0;
  // A null output marks the input as additional data, which must go in before any plaintext. GCM
  // ciphertext is as long as its plaintext, so the tag lands right behind it; it can be fetched
  // only after the final call.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(additional), static_cast<int>(additional.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &final_n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, cipher + plaintext.size()) != 1) {
    return CipherError();
  }
  return out;
}

Result<std::string> AesOpen(std::string_view key, std::string_view sealed, std::string_view additional) {
  if (sealed.size() < kGcmNonceBytes) return Error(ErrorCode::kInvalidArgument, "bozuk");
  std::string_view nonce = sealed.substr(0, kGcmNonceBytes);
  std::string_view rest = sealed.substr(kGcmNonceBytes);
  // 20 bytes leave 8 after the nonce, too few for a tag. Exactly 28 bytes pass and stand for an
  // empty plaintext.
  if (rest.size() < kGcmTagBytes) return Error(ErrorCode::kAuth, "şifreli veri doğrulanamadı");
  std::string_view cipher = rest.substr(0, rest.size() - kGcmTagBytes);
  std::string tag(rest.substr(cipher.size()));
  CipherContext ctx = Start(false, key, nonce);
  if (!ctx) return CipherError();
  std::string plain(cipher.size(), '\0');
  int n = 0;
  int final_n = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(additional), static_cast<int>(additional.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1) {
    return CipherError();
  }
  // The tag is checked here. Until this succeeds the decrypted bytes are unverified, so they are
  // returned only afterwards.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &final_n) != 1) {
    return Error(ErrorCode::kAuth, "şifreli veri doğrulanamadı");
  }
  return plain;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp gathers the exclusive-or of every byte pair with bitwise
  // or; unlike a loop of our own, the compiler cannot turn it into an early
  // exit.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vigla
