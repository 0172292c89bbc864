#include "base/base64.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  const std::string bytes("\x00\xff\x10 binary\x80", 12);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string part = bytes.substr(0, n);
    std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(Base64Decode(text), part) << text;
  }
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  EXPECT_EQ(Base64Encode("a>"), "YT4=");
}

TEST(Base64, UrlFormHasNoPaddingAndNoPlusOrSlash) {
  EXPECT_EQ(Base64UrlEncode("ab?"), "YWI_");
  EXPECT_EQ(Base64UrlEncode("a>"), "YT4");
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlEncode(std::string(32, '\xff')).size(), 43u);
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (std::string_view text : {"YWI", "YW=I", "=AAA", "A===", "YW I", "YW\nI", "YWI-", "YWI_", "YT4=YT4="}) {
    EXPECT_FALSE(Base64Decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vigla
