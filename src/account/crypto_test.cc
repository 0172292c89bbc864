/*
 * Checks key derivation against published vectors, the sealed format by round trips and by changed
 * inputs, and the comparison on equal, differing and unequally long strings. Sealing is random, so
 * its tests compare lengths and reopened text, not fixed ciphertext.
 */
#include "account/crypto.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char from 0x80 up would index before the table.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(Pbkdf2Sha256, MatchesPublishedVectors) {
  // RFC 7914, section 11.
  EXPECT_EQ(Hex(Pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(Hex(Pbkdf2Sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(AesGcm, OpensOnlyWithTheSameKeyAndAdditionalData) {
  const std::string key(32, 'k');
  Result<std::string> sealed = AesSeal(key, "refresh-token", "firebase_refresh_token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kGcmNonceBytes + 13 + kGcmTagBytes);

  Result<std::string> opened = AesOpen(key, *sealed, "firebase_refresh_token");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "refresh-token");

  EXPECT_FALSE(AesOpen(key, *sealed, "other_name"));
  EXPECT_FALSE(AesOpen(std::string(32, 'x'), *sealed, "firebase_refresh_token"));
  // Of the 41 bytes, steps of 7 hit the nonce (0, 7), the ciphertext (14, 21) and the tag (28,
  // 35).
  for (size_t i = 0; i < sealed->size(); i += 7) {
    std::string changed = *sealed;
    changed[i] ^= 1;
    EXPECT_FALSE(AesOpen(key, changed, "firebase_refresh_token")) << "byte " << i;
  }
}

TEST(AesGcm, UsesAFreshNonceForEverySeal) {
  const std::string key(32, 'k');
  Result<std::string> a = AesSeal(key, "same", "n");
  Result<std::string> b = AesSeal(key, "same", "n");
  ASSERT_TRUE(a && b);
  // Under one key, a repeated GCM nonce would reveal equal plaintexts and break the tag's
  // protection.
  EXPECT_NE(a->substr(0, kGcmNonceBytes), b->substr(0, kGcmNonceBytes));
  EXPECT_NE(*a, *b);
}

TEST(AesGcm, ShortOrTruncatedDataFails) {
  const std::string key(32, 'k');
  // One byte short of a nonce; the 20 bytes below hold a nonce but no whole tag.
  Result<std::string> short_data = AesOpen(key, std::string(11, 'a'), "n");
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message(), "bozuk");
  EXPECT_FALSE(AesOpen(key, std::string(20, 'a'), "n"));
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The explicit length keeps the zero byte, so the difference lies where a C string comparison
  // would already have stopped.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0c", 3), std::string("a\0d", 3)));
}

}  // namespace
}  // namespace vigla
