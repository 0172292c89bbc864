#include "base/num.h"

#include <charconv>
#include <cmath>

namespace vigla {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

Number ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  }
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return {};
  return {d, true};
}

double RoundDecimals(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::trunc(x * scale + 0.5) / scale;
}

Number num(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kDouble:
      return {value.as_double(), true};
    case JsonValue::Kind::kInteger:
      return {static_cast<double>(value.as_integer()), true};
    case JsonValue::Kind::kText:
      return ParseDecimal(TrimSpace(value.as_text()));
    default:
      return {};
  }
}

Number num(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v == nullptr ? Number{} : num(*v);
}

}  // namespace vigla
