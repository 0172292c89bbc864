#pragma once

#include "base/json.h"

namespace vigla {

// The document store's typed value for one of the agent's values: integers
// as "integerValue" text, doubles as "doubleValue" (12.0 stays a double),
// points in time as RFC 3339 UTC "timestampValue", objects as "mapValue",
// lists as "arrayValue". The kind decides, never the content.
JsonObject EncodeValue(const JsonValue& value);

// The agent's value for one typed value as the service returns it. Numbers
// come back as doubles, timestamps and references as their text; anything
// that is not a typed value the agent reads gives null.
JsonValue DecodeValue(const JsonValue& typed);

// The exact inverse of EncodeValue, for values the agent keeps in its own
// files: integers come back as integers, timestamps as points in time. A
// value it did not write (a malformed integer or timestamp, an unknown kind)
// gives null.
JsonValue DecodeExactValue(const JsonValue& typed);

// A document body: {"fields": {name: typed value, ...}}.
JsonObject EncodeFields(const JsonObject& data);

}  // namespace vigla
