#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "store/run_history.h"

namespace vigla {

// What the history routes were asked for.
struct HistoryQuery {
  static constexpr int64_t kPageSize = 50;
  static constexpr int64_t kMaxPageSize = 200;
  static constexpr int64_t kMaxDays = 400;  // beyond the runs' 13 months

  RunFilter filter;
  int64_t offset = 0;
  int64_t limit = kPageSize;
};

// Reads the query string of a history route (the text after "?", without
// it): "printer" (a printer's key), "outcome" (finished, failed, cancelled,
// unknown), "days" (1 to kMaxDays: runs that started since `now` less that
// many days), "offset" and "limit" (1 to kMaxPageSize). Percent-escapes and
// "+" are decoded; other names are ignored; an empty value is the same as
// none. Nothing when a value is not of its form.
std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query, WallTime now);

}  // namespace vigla
