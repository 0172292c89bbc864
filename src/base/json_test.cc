#include "base/json.h"

#include <cmath>
#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(ToIndentedJson, WritesTheSettingsFileForm) {
  Result<JsonValue> parsed =
      ParseJson(R"({"b":[1,{"x":"y\n"},[]],"a":{},"c":{"d":null,"e":false},"f":2.5,"g":[]})");
  ASSERT_TRUE(parsed.has_value());
  Result<std::string> text = ToIndentedJson(*parsed);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\\n\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null,\n"
            "    \"e\": false\n"
            "  },\n"
            "  \"f\": 2.5,\n"
            "  \"g\": []\n"
            "}");
  // Reads back as the same value, and the compact form is unchanged.
  EXPECT_EQ(ParseJson(*text).value(), *parsed);
  EXPECT_EQ(ToJson(*parsed).value(), R"({"a":{},"b":[1,{"x":"y\n"},[]],"c":{"d":null,"e":false},"f":2.5,"g":[]})");
}

TEST(ToIndentedJson, ScalarsAndUnwritableNumbers) {
  EXPECT_EQ(ToIndentedJson(JsonValue("x")).value(), "\"x\"");
  EXPECT_EQ(ToIndentedJson(JsonValue(JsonObject{})).value(), "{}");
  EXPECT_FALSE(ToIndentedJson(JsonValue(JsonObject{{"n", JsonValue(std::nan(""))}})).has_value());
}

}  // namespace
}  // namespace vigla
