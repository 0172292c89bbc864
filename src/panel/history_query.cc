#include "panel/history_query.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace vigla {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> UnescapedQueryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<int64_t> BoundedNumber(const std::string& text, int64_t low, int64_t high) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

bool KnownOutcome(std::string_view outcome) {
  return outcome == "finished" || outcome == "failed" || outcome == "cancelled" || outcome == "unknown";
}

}  // namespace

std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query, WallTime now) {
  HistoryQuery out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::optional<std::string> name = UnescapedQueryText(pair.substr(0, eq));
    std::optional<std::string> value =
        UnescapedQueryText(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    if (value->empty()) continue;
    if (*name == "printer") {
      out.filter.printer_key = *value;
    } else if (*name == "outcome") {
      if (!KnownOutcome(*value)) return std::nullopt;
      out.filter.outcome = *value;
    } else if (*name == "days") {
      std::optional<int64_t> days = BoundedNumber(*value, 1, HistoryQuery::kMaxDays);
      if (!days) return std::nullopt;
      out.filter.since = now - std::chrono::hours(24 * *days);
    } else if (*name == "offset") {
      std::optional<int64_t> offset = BoundedNumber(*value, 0, INT32_MAX);
      if (!offset) return std::nullopt;
      out.offset = *offset;
    } else if (*name == "limit") {
      std::optional<int64_t> limit = BoundedNumber(*value, 1, HistoryQuery::kMaxPageSize);
      if (!limit) return std::nullopt;
      out.limit = *limit;
    }
  }
  return out;
}

}  // namespace vigla
