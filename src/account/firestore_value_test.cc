/*
 * Checks the typed value conversion in both directions. Encoding is compared as JSON text and
 * decoding as JsonValue results, with tables of cases for single values. Later tests send a nested
 * object through its text form and back, once with the lenient decoder and once with the exact
 * one, and the last covers numbers that JSON cannot express.
 */
#include "account/firestore_value.h"

#include <gtest/gtest.h>
#include <cmath>

namespace vigla {
namespace {

// A failed ToJson becomes "?", which equals none of the expected texts, so the case fails with a
// readable message.
std::string Encoded(const JsonValue& value) { return ToJson(JsonValue(EncodeValue(value))).value_or("?"); }

// Text that does not parse turns into null, so a case expecting null proves something only if its
// raw text is well-formed JSON.
JsonValue Decoded(std::string_view raw) { return DecodeValue(ParseJson(raw).value_or(JsonValue())); }

// The cases with a single nanosecond need JsonTime to tick at least that finely; a coarser
// duration would drop it in this cast.
JsonTime At(int64_t seconds, int64_t nanos) {
  return JsonTime(
      std::chrono::duration_cast<JsonTime::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// The C++ type picks the kind: 5 becomes an integerValue, while 5.0 stays a doubleValue even
// though its JSON text is also 5. Fractions of a second lose trailing zeros, so 120000000 ns is
// written as .12 and zero leaves no fraction.
TEST(EncodeValue, WritesEachKindAsItsTypedValue) {
  struct Case {
    JsonValue value;
    std::string want;
  } cases[] = {
      {nullptr, R"({"nullValue":null})"},
      {true, R"({"booleanValue":true})"},
      {5, R"({"integerValue":"5"})"},
      {int64_t{-9007199254740993}, R"({"integerValue":"-9007199254740993"})"},
      {5.0, R"({"doubleValue":5})"},
      {12.25, R"({"doubleValue":12.25})"},
      {"12", R"({"stringValue":"12"})"},
      {At(1700000000, 120000000), R"({"timestampValue":"2023-11-14T22:13:20.12Z"})"},
      {At(1700000000, 0), R"({"timestampValue":"2023-11-14T22:13:20Z"})"},
      {At(1700000000, 1), R"({"timestampValue":"2023-11-14T22:13:20.000000001Z"})"},
      {JsonArray{}, R"({"arrayValue":{"values":[]}})"},
      {JsonObject{}, R"({"mapValue":{"fields":{}}})"},
      {JsonObject{{"slots", JsonArray{JsonObject{{"g", 1.5}}, "x"}}},
       R"({"mapValue":{"fields":{"slots":{"arrayValue":{"values":[)"
       R"({"mapValue":{"fields":{"g":{"doubleValue":1.5}}}},{"stringValue":"x"}]}}}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.value), c.want);
}

// Three fallbacks are pinned here: mistyped numbers give 0.0, lists and maps without usable
// content come back empty, and kinds that are not read give null.
TEST(DecodeValue, ReadsWhatTheServiceSends) {
  struct Case {
    std::string raw;
    JsonValue want;
  } cases[] = {
      {R"({"nullValue":null})", nullptr},
      {R"({"booleanValue":true})", true},
      {R"({"integerValue":"5"})", 5.0},
      {R"({"integerValue":"-12"})", -12.0},
      {R"({"integerValue":"five"})", 0.0},
      {R"({"integerValue":5})", 0.0},
      {R"({"doubleValue":5})", 5.0},
      {R"({"doubleValue":"NaN"})", 0.0},
      {R"({"stringValue":"12"})", "12"},
      {R"({"timestampValue":"2023-11-14T22:13:20.120Z"})", "2023-11-14T22:13:20.120Z"},
      {R"({"referenceValue":"projects/p/databases/(default)/documents/a/b"})",
       "projects/p/databases/(default)/documents/a/b"},
      {R"({"geoPointValue":{"latitude":1,"longitude":2}})", nullptr},
      {R"({"bytesValue":"AAAA"})", nullptr},
      {R"({"arrayValue":{}})", JsonArray{}},
      {R"({"arrayValue":{"values":[]}})", JsonArray{}},
      {R"({"mapValue":{}})", JsonObject{}},
      {R"({"mapValue":{"fields":"wrong"}})", JsonObject{}},
      {R"("stringValue")", nullptr},
      {R"({})", nullptr},
      {R"([])", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.raw), c.want) << c.raw;
}

// "index" is the one entry that differs between job and want: it goes in as the integer 3 and
// returns as 3.0.
TEST(FirestoreValue, NestedValuesRoundTripWithNumbersAsDoubles) {
  const JsonObject job{
      {"name", "benchy"}, {"index", 3},
      {"progress", 0.5},  {"done", false},
      {"none", nullptr},  {"filaments", JsonArray{JsonObject{{"slot", "4"}, {"grams", 12.0}, {"tags", JsonArray{}}}}},
  };
  const JsonObject want{
      {"name", "benchy"}, {"index", 3.0},
      {"progress", 0.5},  {"done", false},
      {"none", nullptr},  {"filaments", JsonArray{JsonObject{{"slot", "4"}, {"grams", 12.0}, {"tags", JsonArray{}}}}},
  };
  // Through the text form, as the service would see and return it.
  const std::string text = *ToJson(JsonValue(EncodeValue(JsonValue(job))));
  EXPECT_EQ(Decoded(text), JsonValue(want));
}

// The index is one past the range in which doubles hold every integer, and the time carries a
// single nanosecond, so rounding anywhere on the way would break the equality.
TEST(FirestoreValue, ExactDecodingGivesBackEveryKind) {
  const JsonObject job{
      {"name", "benchy"},
      {"index", int64_t{-9007199254740993}},
      {"progress", 0.5},
      {"grams", 12.0},
      {"done", true},
      {"none", nullptr},
      {"updatedAt", At(1700000000, 1)},
      {"filaments", JsonArray{JsonObject{{"slot", "4"}, {"tags", JsonArray{}}}, 7}},
  };
  const std::string text = *ToJson(JsonValue(EncodeValue(JsonValue(job))));
  EXPECT_EQ(DecodeExactValue(ParseJson(text).value_or(JsonValue())), JsonValue(job));

  // These texts all parse as JSON, so the null comes from the decoder. {"mapValue":[]} is null
  // here, whereas DecodeValue would give an empty object.
  for (const char* raw :
       {R"({"integerValue":"1.5"})", R"({"integerValue":5})", R"({"timestampValue":"yesterday"})",
        R"({"bytesValue":"AAAA"})", R"({"stringValue":"a","nullValue":null})", R"({"mapValue":[]})", "[]"}) {
    EXPECT_EQ(DecodeExactValue(ParseJson(raw).value_or(JsonValue())), JsonValue()) << raw;
  }
}

// Encoding accepts NaN and infinity; it is ToJson that fails, even when the number sits inside a
// list, so no partial body is produced.
TEST(FirestoreValue, ANumberJsonCannotHoldMakesNoBody) {
  const JsonObject data{{"ok", 1.0}, {"bad", JsonArray{std::nan("")}}};
  EXPECT_FALSE(ToJson(JsonValue(EncodeFields(data))));
  EXPECT_FALSE(ToJson(JsonValue(EncodeFields({{"inf", HUGE_VAL}}))));
}

}  // namespace
}  // namespace vigla
