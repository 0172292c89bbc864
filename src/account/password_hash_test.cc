/*
 * Checks that hashes are salted afresh, verify only their own password, and fail once altered.
 */
#include "account/password_hash.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vigla {
namespace {

TEST(PasswordHash, EveryHashIsNewAndVerifies) {
  const std::string a = HashPassword("doğru şifre");
  const std::string b = HashPassword("doğru şifre");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(VerifyPassword("doğru şifre", a));
  EXPECT_TRUE(VerifyPassword("doğru şifre", b));
  EXPECT_FALSE(VerifyPassword("dogru sifre", a));
  EXPECT_FALSE(VerifyPassword("", a));
}

TEST(PasswordHash, MalformedStoredHashesNeverVerify) {
  const std::string good = HashPassword("");
  // Shows that the empty password itself verifies, so the refusals below are due to the stored
  // text.
  ASSERT_TRUE(VerifyPassword("", good));
  std::string changed = *Base64Decode(good);
  // Byte 40 lies in the derived part, bytes 16 to 47, so the salt stays intact.
  changed[40] ^= 1;
  // The shortened and extended texts decode to 45 and 51 bytes instead of 48.
  for (const std::string& stored :
       {std::string(), std::string("not base64!"), good.substr(0, 60), good + "AAAA", Base64Encode(changed)}) {
    EXPECT_FALSE(VerifyPassword("", stored)) << stored;
  }
}

}  // namespace
}  // namespace vigla
