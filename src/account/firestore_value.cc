#include "account/firestore_value.h"

#include "base/num.h"

namespace vigla {

JsonObject encodeValue(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return {{"nullValue", nullptr}};
    case JsonValue::Kind::kBool:
      return {{"booleanValue", value.as_bool()}};
    case JsonValue::Kind::kDouble:
      return {{"doubleValue", value.as_double()}};
    case JsonValue::Kind::kInteger:
      return {{"integerValue", std::to_string(value.as_integer())}};
    case JsonValue::Kind::kText:
      return {{"stringValue", value.as_text()}};
    case JsonValue::Kind::kTime:
      return {{"timestampValue", FormatRfc3339(value.as_time())}};
    case JsonValue::Kind::kArray: {
      JsonArray values;
      values.reserve(value.as_array().size());
      for (const JsonValue& item : value.as_array()) values.emplace_back(encodeValue(item));
      return {{"arrayValue", JsonObject{{"values", std::move(values)}}}};
    }
    case JsonValue::Kind::kObject:
      return {{"mapValue", EncodeFields(value.as_object())}};
  }
  return {{"nullValue", nullptr}};
}

JsonObject EncodeFields(const JsonObject& data) {
  JsonObject fields;
  for (const auto& [name, item] : data) fields.emplace(name, encodeValue(item));
  return {{"fields", std::move(fields)}};
}

JsonValue decodeValue(const JsonValue& typed) {
  if (!typed.is_object() || typed.as_object().empty()) return nullptr;
  // A typed value has exactly one member; its name is the kind.
  const auto& [kind, content] = *typed.as_object().begin();
  if (kind == "mapValue") {
    JsonObject out;
    if (content.is_object()) {
      if (const JsonObject* fields = ObjectMember(content.as_object(), "fields")) {
        for (const auto& [name, item] : *fields) out.emplace(name, decodeValue(item));
      }
    }
    return out;
  }
  if (kind == "arrayValue") {
    JsonArray out;
    if (content.is_object()) {
      if (const JsonArray* values = ArrayMember(content.as_object(), "values")) {
        out.reserve(values->size());
        for (const JsonValue& item : *values) out.push_back(decodeValue(item));
      }
    }
    return out;
  }
  if (kind == "doubleValue") return content.is_number() ? num(content).value : 0.0;
  if (kind == "integerValue") return content.is_text() ? ParseDecimal(content.as_text()).value : 0.0;
  if (kind == "booleanValue") return content.is_bool() && content.as_bool();
  if (kind == "stringValue" || kind == "referenceValue" || kind == "timestampValue") {
    return content.is_text() ? content : JsonValue();
  }
  return nullptr;
}

JsonValue decodeExactValue(const JsonValue& typed) {
  if (!typed.is_object() || typed.as_object().size() != 1) return nullptr;
  const auto& [kind, content] = *typed.as_object().begin();
  if (kind == "mapValue" && content.is_object()) {
    JsonObject out;
    if (const JsonObject* fields = ObjectMember(content.as_object(), "fields")) {
      for (const auto& [name, item] : *fields) out.emplace(name, decodeExactValue(item));
    }
    return out;
  }
  if (kind == "arrayValue" && content.is_object()) {
    JsonArray out;
    if (const JsonArray* values = ArrayMember(content.as_object(), "values")) {
      out.reserve(values->size());
      for (const JsonValue& item : *values) out.push_back(decodeExactValue(item));
    }
    return out;
  }
  if (kind == "doubleValue" && content.is_number()) return num(content).value;
  if (kind == "integerValue" && content.is_text()) {
    if (Integer i = ParseInteger(content.as_text()); i.ok) return i.value;
  }
  if (kind == "booleanValue" && content.is_bool()) return content.as_bool();
  if (kind == "stringValue" && content.is_text()) return content;
  if (kind == "timestampValue" && content.is_text()) {
    if (Result<JsonTime> t = ParseRfc3339(content.as_text())) return *t;
  }
  return nullptr;
}

}  // namespace vigla
