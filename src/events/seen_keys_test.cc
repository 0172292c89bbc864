#include "events/seen_keys.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include "base/json.h"

namespace vigla {
namespace {

using namespace std::chrono;

WallTime At(const char* rfc3339) {
  Result<JsonTime> t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(JsonTime());
}

TEST(SeenKeysTest, DecodeKeepsOnlyMembersWithATime) {
  struct Case {
    const char* name;
    const char* text;
    SeenKeys want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"not JSON", "seen", {}},
      {"a list", R"(["a","2024-10-04T00:00:00Z"])", {}},
      {"a text", R"("2024-10-04T00:00:00Z")", {}},
      {"cut off mid-write", R"({"a":"2024-10-04T00:00:00Z","b":"2024-10)", {}},
      {"written by this agent",
       R"({"bambu:01S|finish|9":"2024-10-04T00:00:00.5Z","creality:10.0.0.7|swap|1":"2024-10-05T08:00:00Z"})",
       {{"bambu:01S|finish|9", At("2024-10-04T00:00:00.5Z")},
        {"creality:10.0.0.7|swap|1", At("2024-10-05T08:00:00Z")}}},
      {"local offsets",
       R"({"k":"2024-10-04T03:00:00.123456789+03:00"})",
       {{"k", At("2024-10-04T00:00:00.123456789Z")}}},
      {"members of other kinds are skipped one by one",
       R"({"num":5,"null":null,"bool":true,"obj":{"x":"2024-10-04T00:00:00Z"},"list":[],)"
       R"("word":"yesterday","date":"2024-10-04","ok":"2024-10-04T00:00:00Z"})",
       {{"ok", At("2024-10-04T00:00:00Z")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSeenKeys(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace vigla
