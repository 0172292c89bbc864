// The query string of the history routes, as a browser or a LAN host sends
// it; what it reads must stay inside the bounds the routes promise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/history_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const WallTime now = WallTime(std::chrono::seconds(1735787045));
  std::optional<HistoryQuery> query =
      ParseHistoryQuery(std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!query) return 0;
  const bool outcome_known = query->filter.outcome.empty() || query->filter.outcome == "finished" ||
                             query->filter.outcome == "failed" || query->filter.outcome == "cancelled" ||
                             query->filter.outcome == "unknown";
  if (!outcome_known || query->limit < 1 || query->limit > HistoryQuery::kMaxPageSize || query->offset < 0 ||
      (query->filter.since && *query->filter.since >= now)) {
    std::abort();
  }
  return 0;
}
