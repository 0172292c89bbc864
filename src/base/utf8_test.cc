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

TEST(Utf8Test, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" \t12345678\r\n", "12345678"},
      {"12345678\u00a0", "12345678"},  // a pasted no-break space
      {"\u2003\u3000ad@example.com\u202f\u2028", "ad@example.com"},
      {"Atölye\u00a0P1S", "Atölye\u00a0P1S"},  // inside, it stays
      {"\u00a0\u00a0", ""},
      {"", ""},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // no white space by Unicode's rules
      {"x\xc2", "x\xc2"},                  // a broken end is not white space
      {"\xa0x", "\xa0x"},
      {"şğü", "şğü"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.text), c.want) << c.text;
}

TEST(Utf8Test, ReplacesInvalidSequences) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"ok", "ok"},
      {"", ""},
      {"Atölye İş", "Atölye İş"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.text), c.want);
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.want) << c.want;
  }
}

}  // namespace
}  // namespace vigla
