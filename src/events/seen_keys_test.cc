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

TEST(SeenKeysTest, TextIsCompactInByteOrderWithUtcTimes) {
  SeenKeys keys{{"b", At("2024-10-04T00:00:01.500Z")},
                {"a|x", At("2024-10-04T03:00:00+03:00")},
                {"Z", At("2024-10-04T00:00:00.000000001Z")}};
  EXPECT_EQ(SeenKeySet(keys).Text(),
            R"({"Z":"2024-10-04T00:00:00.000000001Z","a|x":"2024-10-04T00:00:00Z","b":"2024-10-04T00:00:01.5Z"})");
  EXPECT_EQ(SeenKeySet().Text(), "{}");
}

TEST(SeenKeysTest, UnusualKeysSurviveTheFile) {
  SeenKeys keys{{"quote\"back\\slash", At("2024-10-04T00:00:00Z")},
                {"line\nfeed\ttab\x01", At("2024-10-04T00:00:01Z")},
                {"Atölye İş Şube|finish|Ö.gcode", At("2024-10-04T00:00:02Z")},
                {"", At("2024-10-04T00:00:03Z")},
                {"emoji \xF0\x9F\x96\xA8 </script>", At("2024-10-04T00:00:04Z")}};
  EXPECT_EQ(DecodeSeenKeys(SeenKeySet(keys).Text()), keys);
}

TEST(SeenKeysTest, KeysAddedOneByOneAndPrunedGiveTheTextOfTheRemainingKeys) {
  const WallTime t0 = At("2024-10-04T00:00:00Z");
  SeenKeySet set;
  EXPECT_TRUE(set.Insert("m", t0 + seconds(2)));
  EXPECT_TRUE(set.Insert("z", t0));
  EXPECT_TRUE(set.Insert("a", t0 + hours(1)));
  // A key that is there keeps the time it was first accepted.
  EXPECT_FALSE(set.Insert("m", t0 + hours(5)));
  EXPECT_TRUE(set.Insert("b\"q", t0 - nanoseconds(1)));
  EXPECT_EQ(
      set.Text(),
      SeenKeySet({{"a", t0 + hours(1)}, {"b\"q", t0 - nanoseconds(1)}, {"m", t0 + seconds(2)}, {"z", t0}}).Text());

  // The cutoff itself stays; what came before it goes, and may come back.
  set.Prune(t0);
  EXPECT_EQ(set.Text(), R"({"a":"2024-10-04T01:00:00Z","m":"2024-10-04T00:00:02Z","z":"2024-10-04T00:00:00Z"})");
  EXPECT_TRUE(set.Insert("b\"q", t0 + hours(2)));
  set.Prune(t0 + hours(3));
  EXPECT_EQ(set.Text(), "{}");
  EXPECT_TRUE(set.Insert("z", t0 + hours(3)));
  EXPECT_EQ(set.Text(), R"({"z":"2024-10-04T03:00:00Z"})");
}

}  // namespace
}  // namespace vigla
