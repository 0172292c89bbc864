/*
 * Converts values to and from the document store's JSON form, where a value is an object whose
 * member name tells its kind. EncodeValue and EncodeFields call each other to descend through
 * nested objects, and EncodeValue calls itself for list items. Two recursive decoders read the
 * form back: DecodeValue is lenient and fills in defaults, while DecodeExactValue restores
 * integers and times and answers mistyped content with null. The functions share no state.
 */
#include "account/firestore_value.h"

#include "base/num.h"

namespace vigla {

JsonObject EncodeValue(const JsonValue& value) {
  switch (value.GetKind()) {
    case JsonValue::Kind::kNull:
      return {{"nullValue", nullptr}};
    case JsonValue::Kind::kBool:
      return {{"booleanValue", value.AsBool()}};
    case JsonValue::Kind::kDouble:
      return {{"doubleValue", value.AsDouble()}};
    case JsonValue::Kind::kInteger:
      // Decimal text keeps integers that a double cannot hold: -9007199254740993 would be rounded
      // by a reader that stores JSON numbers as doubles.
      return {{"integerValue", std::to_string(value.AsInteger())}};
    case JsonValue::Kind::kText:
      return {{"stringValue", value.AsText()}};
    case JsonValue::Kind::kTime:
      return {{"timestampValue", FormatRfc3339(value.AsTime())}};
    case JsonValue::Kind::kArray: {
      JsonArray values;
      values.reserve(value.AsArray().size());
      for (const JsonValue& item : value.AsArray()) values.emplace_back(EncodeValue(item));
      return {{"arrayValue", JsonObject{{"values", std::move(values)}}}};
    }
    case JsonValue::Kind::kObject:
      return {{"mapValue", EncodeFields(value.AsObject())}};
  }
  return {{"nullValue", nullptr}};
}

JsonObject EncodeFields(const JsonObject& data) {
  JsonObject fields;
  for (const auto& [name, item] : data) fields.emplace(name, EncodeValue(item));
  return {{"fields", std::move(fields)}};
}

JsonValue DecodeValue(const JsonValue& typed) {
  // The emptiness test must come before begin() is dereferenced below.
  if (!typed.IsObject() || typed.AsObject().empty()) return nullptr;
  // A typed value has exactly one member; its name is the kind.
  const auto& [kind, content] = *typed.AsObject().begin();
  if (kind == "mapValue") {
    JsonObject out;
    // Without a usable "fields" object the result is an empty object, not null, so {"mapValue":{}}
    // still reads as a map.
    if (content.IsObject()) {
      if (const JsonObject* fields = ObjectMember(content.AsObject(), "fields")) {
        for (const auto& [name, item] : *fields) out.emplace(name, DecodeValue(item));
      }
    }
    return out;
  }
  if (kind == "arrayValue") {
    JsonArray out;
    if (content.IsObject()) {
      if (const JsonArray* values = ArrayMember(content.AsObject(), "values")) {
        out.reserve(values->size());
        for (const JsonValue& item : *values) out.push_back(DecodeValue(item));
      }
    }
    return out;
  }
  if (kind == "doubleValue") return content.IsNumber() ? Num(content).value : 0.0;
  // Unparsable text such as "five" and a bare JSON number both give 0.0.
  if (kind == "integerValue") return content.IsText() ? ParseDecimal(content.AsText()).value : 0.0;
  if (kind == "booleanValue") return content.IsBool() && content.AsBool();
  if (kind == "stringValue" || kind == "referenceValue" || kind == "timestampValue") {
    return content.IsText() ? content : JsonValue();
  }
  return nullptr;
}

JsonValue DecodeExactValue(const JsonValue& typed) {
  // Stricter than DecodeValue: with two members there is no telling which kind was meant, so the
  // value is refused.
  if (!typed.IsObject() || typed.AsObject().size() != 1) return nullptr;
  const auto& [kind, content] = *typed.AsObject().begin();
  if (kind == "mapValue" && content.IsObject()) {
    JsonObject out;
    if (const JsonObject* fields = ObjectMember(content.AsObject(), "fields")) {
      for (const auto& [name, item] : *fields) out.emplace(name, DecodeExactValue(item));
    }
    return out;
  }
  if (kind == "arrayValue" && content.IsObject()) {
    JsonArray out;
    if (const JsonArray* values = ArrayMember(content.AsObject(), "values")) {
      out.reserve(values->size());
      for (const JsonValue& item : *values) out.push_back(DecodeExactValue(item));
    }
    return out;
  }
  if (kind == "doubleValue" && content.IsNumber()) return Num(content).value;
  if (kind == "integerValue" && content.IsText()) {
    // A failed parse falls through the remaining kind tests to the final null.
    if (Integer i = ParseInteger(content.AsText()); i.ok) return i.value;
  }
  if (kind == "booleanValue" && content.IsBool()) return content.AsBool();
  if (kind == "stringValue" && content.IsText()) return content;
  if (kind == "timestampValue" && content.IsText()) {
    if (Result<JsonTime> t = ParseRfc3339(content.AsText())) return *t;
  }
  // "nullValue" has no branch of its own and ends here too, so callers cannot tell a stored null
  // from a refused value.
  return nullptr;
}

}  // namespace vigla
