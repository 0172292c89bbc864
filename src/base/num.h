#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace vigla {

struct Number {
  double value = 0;
  bool ok = false;
};

// Reads a dynamic value as a number: numbers as they are, texts (trimmed of
// white space) parsed as a decimal floating-point number; anything else, and
// a text that does not parse, reads as 0 with ok false.
Number Num(const JsonValue& value);
// The same for an object member; an absent member reads as 0 with ok false.
Number Num(const JsonObject& object, std::string_view name);

// Parses a whole decimal floating-point text ("12", "-3.5", "1e3", "+2").
// Texts that name no finite number fail.
Number ParseDecimal(std::string_view text);

// x rounded half up to the given number of decimals: multiplied by 10^n,
// 0.5 added, the fraction dropped, divided again (12.345 -> 12.35 and
// 2.9825 -> 2.98 for two decimals, 0.25 -> 0.3 for one).
double RoundDecimals(double x, int decimals);

// The integer part of x (the fraction dropped, towards zero), held within
// the range of int64_t: printers may send any number, and a plain cast of a
// double out of that range is undefined. NaN reads as 0.
int64_t IntegerPart(double x);

struct Integer {
  int64_t value = 0;
  bool ok = false;
};

// Parses a whole decimal integer text with an optional sign ("42", "-1",
// "+7", "007"). Anything else, and a value outside int64_t, fails.
Integer ParseInteger(std::string_view text);

// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace vigla
