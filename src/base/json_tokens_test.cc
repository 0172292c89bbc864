#include "base/json_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/sax_record.h"

namespace vigla {
namespace {

// Every text is read by SaxParseJson exactly as by nlohmann/json's
// sax_parse: the same calls, in the same order, up to the same failure.
TEST(SaxParseJson, CallsWhatNlohmannCallsOnEveryText) {
  const std::vector<std::string> texts = {
      // what printers send
      R"({"print":{"gcode_state":"RUNNING","mc_percent":42,"nozzle_temper":219.5,"ams":{"ams":[{"id":"0","tray":[]}]}}})",
      R"({"method":"get","params":{"ReqPrinterPara":1}})",
      R"({"TotalLayer":120,"layer":"10.000000","bedTemp0":"60.000000","err":{"errcode":0,"key":0}})",
      // numbers
      "0", "-0", "-0.0", "1.5", "1e5", "1E+5", "1e-5", "-12.5e-3", "9007199254740993", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "0.1",
      "2.2250738585072011e-308", "4.9e-324", "1e-400", "1e308", "1.7976931348623157e308", "1e309", "1e400", "-1e400",
      "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "1.5.5", "[1x]", "[-]", "[1 2]",
      // strings
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e7\u011f")", R"("\u0000")", R"("\uD83D\uDE00")",
      R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\uDE00")", R"("\u12")", R"("\u12G4")", R"("\x")",
      "\"tab\there\"", "\"new\nline\"", "\"unterminated", "\"ç ğ ü İ 🙂\"", "\"\\", "\"a\\u",
      // literals and structure
      "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "{}", "[]", "[[]]", "{\"a\":{}}",
      "{\"a\":1,}", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{1:2}", "{\"a\" 1}", "{\"a\":1 \"b\":2}",
      "{\"a\":1}}", "[1]]", "[1}", "{\"a\":1]", "  {\"a\" : [ 1 , 2 ] }  ", "{\"a\":1}x", "{\"a\":1} {}", "", "   ",
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", "{\"dup\":1,\"dup\":2}", std::string("{\"a\":1}\0", 8),
      std::string("{\"a\":1}\0x", 9), std::string("[\"a\0b\"]", 7), "\x01", "nullnull", "[1,[2,[3,{\"x\":[4]}]]]",
      // nesting at and beyond the limit
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), std::string(3000, '[')};
  for (const std::string& text : texts) {
    const SaxRecord expected = RecordNlohmann(text);
    EXPECT_EQ(RecordSaxParseJson(text), expected) << text.substr(0, 80);
  }
}

// The cases where nlohmann's reading is easy to miss, spelled out.
TEST(SaxParseJson, ReadsNumbersAsNlohmannDoes) {
  EXPECT_EQ(RecordSaxParseJson("-0").calls, std::vector<std::string>{"integer 0"});
  EXPECT_EQ(RecordSaxParseJson("18446744073709551615").calls,
            std::vector<std::string>{"unsigned 18446744073709551615"});
  EXPECT_EQ(RecordSaxParseJson("18446744073709551616").calls[0].substr(0, 5), "float");
  EXPECT_FALSE(RecordSaxParseJson("1e400").ok);
  EXPECT_TRUE(RecordSaxParseJson("1e-400").ok);
}

}  // namespace
}  // namespace vigla
