#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace vigla {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members are kept in byte order of their names, which is also the order in
// which they are written.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;
using JsonTime = std::chrono::system_clock::time_point;

// A dynamic JSON value. Parsed input yields only doubles for numbers and never
// points in time; values the agent builds may carry integers and points in
// time, which the document store writes as integer and timestamp values.
class JsonValue {
 public:
  enum class Kind { kNull, kBool, kDouble, kInteger, kText, kTime, kArray, kObject };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                           // NOLINT
  JsonValue(bool b) : v_(b) {}                           // NOLINT
  JsonValue(double d) : v_(d) {}                         // NOLINT
  JsonValue(int i) : v_(static_cast<int64_t>(i)) {}      // NOLINT
  JsonValue(int64_t i) : v_(i) {}                        // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  JsonValue(JsonTime t) : v_(t) {}                       // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}           // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}          // NOLINT

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }
  bool IsBool() const { return GetKind() == Kind::kBool; }
  bool IsDouble() const { return GetKind() == Kind::kDouble; }
  bool IsInteger() const { return GetKind() == Kind::kInteger; }
  bool IsNumber() const { return IsDouble() || IsInteger(); }
  bool IsText() const { return GetKind() == Kind::kText; }
  bool IsTime() const { return GetKind() == Kind::kTime; }
  bool IsArray() const { return GetKind() == Kind::kArray; }
  bool IsObject() const { return GetKind() == Kind::kObject; }

  // Unchecked accessors: the caller has tested the kind.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  int64_t AsInteger() const { return std::get<int64_t>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  JsonTime AsTime() const { return std::get<JsonTime>(v_); }
  const JsonArray& AsArray() const { return std::get<JsonArray>(v_); }
  JsonArray& AsArray() { return std::get<JsonArray>(v_); }
  const JsonObject& AsObject() const { return std::get<JsonObject>(v_); }
  JsonObject& AsObject() { return std::get<JsonObject>(v_); }

  bool operator==(const JsonValue& other) const { return v_ == other.v_; }

 private:
  std::variant<std::nullptr_t, bool, double, int64_t, std::string, JsonTime, JsonArray, JsonObject> v_;
};

// Member access where a member of another kind counts as absent.
const JsonValue* Member(const JsonObject& object, std::string_view name);
std::string TextMember(const JsonObject& object, std::string_view name);  // "" when absent
bool BoolMember(const JsonObject& object, std::string_view name);         // false when absent
const JsonObject* ObjectMember(const JsonObject& object, std::string_view name);
const JsonArray* ArrayMember(const JsonObject& object, std::string_view name);

// Parses one JSON text. Numbers become doubles. Bytes that are not UTF-8
// inside strings are read as U+FFFD rather than failing the whole message.
// Nesting deeper than kMaxJsonDepth is refused.
constexpr int kMaxJsonDepth = 256;
Result<JsonValue> ParseJson(std::string_view text);
// The same for the first JSON value of the text; what follows it is ignored.
Result<JsonValue> ParseFirstJson(std::string_view text);

// Compact JSON text, object members in byte order of their names. A double
// that JSON cannot represent (NaN, infinity) is an error, never a broken text.
Result<std::string> ToJson(const JsonValue& value);
// The same with every member and item on its own line, indented by two
// spaces per level, ": " after names, empty objects and lists as "{}" and
// "[]", and no trailing newline: the form of the hand-edited settings file.
Result<std::string> ToIndentedJson(const JsonValue& value);

// Building blocks for writers that fix their own member order.
void AppendJsonString(std::string& out, std::string_view text);
// Shortest text that reads back as the same double; fails on NaN/infinity.
Result<std::string> FormatJsonNumber(double d);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatRfc3339(JsonTime t);
// Reads an RFC 3339 time with "Z" or any numeric offset and up to nine
// fractional digits, as FormatRfc3339 and other writers produce it. Times a
// nanosecond clock cannot hold are refused.
Result<JsonTime> ParseRfc3339(std::string_view text);

}  // namespace vigla
