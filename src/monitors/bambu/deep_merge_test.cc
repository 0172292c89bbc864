/*
 * Runs a table of merges, each row giving a stored state, a report and the state wanted
 * afterwards, all as JSON text that is parsed just before use.
 */
#include "monitors/bambu/deep_merge.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

JsonObject Parse(const char* text) { return ParseJson(text).value().as_object(); }

TEST(DeepMergeTest, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* dst;
    const char* src;
    const char* want;
  } cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})", R"({"a":{"b":3,"c":2}})"},
      {R"({"x":{"y":1}})", R"({"x":5})", R"({"x":5})"},
      {R"({"x":5})", R"({"x":{"y":1}})", R"({"x":{"y":1}})"},
      {R"({"hms":[{"attr":1,"code":2},{"attr":3,"code":4}]})", R"({"hms":[]})", R"({"hms":[]})"},
      // Tray lists are replaced whole, never merged item by item.
      {R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"},{"id":"1"}]}],"tray_now":"1"}})",
       R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}]}})",
       R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}],"tray_now":"1"}})"},
      {R"({"a":{"b":{"c":1,"d":2}},"keep":true})", R"({"a":{"b":{"c":null}},"new":"x"})",
       R"({"a":{"b":{"c":null,"d":2}},"keep":true,"new":"x"})"},
  };
  // In the last row the recursion goes down two levels: "c" becomes a stored null rather than
  // being removed, while its neighbour "d" and the outer "keep" survive.
  for (const Case& c : cases) {
    JsonObject dst = Parse(c.dst);
    deepMerge(dst, Parse(c.src));
    // The wanted text is parsed and written again, so its spacing cannot make a row fail.
    EXPECT_EQ(ToJson(dst).value(), ToJson(Parse(c.want)).value()) << c.dst << " + " << c.src;
  }
}

}  // namespace
}  // namespace vigla
