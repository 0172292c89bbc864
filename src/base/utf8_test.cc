#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(Utf8Test, LowerCasesByUnicodeRules) {
  EXPECT_EQ(Utf8ToLower("ABC xyz 123"), "abc xyz 123");
  EXPECT_EQ(Utf8ToLower("ŞÖÜÇĞ"), "şöüçğ");
  EXPECT_EQ(Utf8ToLower("İstanbul"), "istanbul");
  EXPECT_EQ(Utf8ToLower("ÀÉÎ Ωμέγα"), "àéî ωμέγα");
}

TEST(Utf8Test, ReplacesInvalidSequences) {
  EXPECT_EQ(ToValidUtf8("ok"), "ok");
  EXPECT_EQ(ToValidUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ToValidUtf8("\xc3"), "\xef\xbf\xbd");              // cut short
  EXPECT_EQ(ToValidUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ToValidUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace vigla
