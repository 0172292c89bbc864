#include "base/num.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vigla {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

namespace {

// Plain decimals ("-12.345", ".5") of at most 15 significant digits and 22
// decimals, the bulk of what printers and G-code files hold. Their digits
// and the power of ten are exact doubles, so one division gives the
// correctly rounded value, the same as from_chars, several times faster.
bool PlainDecimal(std::string_view text, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  uint64_t mantissa = 0;
  int significant = 0;
  int decimals = 0;
  bool any_digit = false;
  bool dot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (mantissa != 0 || c != '0') ++significant;
      if (significant > 15) return false;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (dot && ++decimals > 22) return false;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  if (!any_digit) return false;
  double value = static_cast<double>(mantissa) / kPow10[decimals];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

Number ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  }
  double d = 0;
  if (PlainDecimal(text, &d)) return {d, true};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return {};
  return {d, true};
}

double RoundDecimals(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::trunc(x * scale + 0.5) / scale;
}

int64_t IntegerPart(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

Integer ParseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return {};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return {};
  return {v, true};
}

Number Num(const JsonValue& value) {
  switch (value.GetKind()) {
    case JsonValue::Kind::kDouble:
      return {value.AsDouble(), true};
    case JsonValue::Kind::kInteger:
      return {static_cast<double>(value.AsInteger()), true};
    case JsonValue::Kind::kText:
      return ParseDecimal(TrimSpace(value.AsText()));
    default:
      return {};
  }
}

Number Num(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v == nullptr ? Number{} : Num(*v);
}

}  // namespace vigla
