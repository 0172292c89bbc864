#include "panel/history_query.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

using namespace std::chrono;

const WallTime kQueryNow = WallTime(seconds(1735787045));

TEST(HistoryQueryTest, ReadsFiltersAndPages) {
  struct Case {
    std::string query;
    std::string printer;
    std::string outcome;
    std::optional<WallTime> since;
    int64_t offset;
    int64_t limit;
  } cases[] = {
      {"", "", "", std::nullopt, 0, 50},
      {"printer=bambu%3A01S00A&outcome=failed", "bambu:01S00A", "failed", std::nullopt, 0, 50},
      {"days=7&offset=100&limit=200", "", "", kQueryNow - hours(24 * 7), 100, 200},
      {"printer=Atölye+1&days=&outcome=", "Atölye 1", "", std::nullopt, 0, 50},
      {"printer=%C3%A7&&lang=tr", "ç", "", std::nullopt, 0, 50},
      {"outcome=cancelled&outcome=unknown", "", "unknown", std::nullopt, 0, 50},
  };
  for (const Case& c : cases) {
    std::optional<HistoryQuery> query = ParseHistoryQuery(c.query, kQueryNow);
    ASSERT_TRUE(query) << c.query;
    EXPECT_EQ(query->filter.printer_key, c.printer) << c.query;
    EXPECT_EQ(query->filter.outcome, c.outcome) << c.query;
    EXPECT_EQ(query->filter.since, c.since) << c.query;
    EXPECT_EQ(query->offset, c.offset) << c.query;
    EXPECT_EQ(query->limit, c.limit) << c.query;
  }
}

TEST(HistoryQueryTest, RefusesValuesOutOfTheirForm) {
  for (const char* query :
       {"outcome=done", "outcome=FINISHED", "days=0", "days=401", "days=7d", "days=-1", "offset=-5", "offset=1e3",
        "limit=0", "limit=201", "limit=99999999999999999999", "printer=%4", "printer=%", "lang=%ZZ", "days=%37%"}) {
    EXPECT_FALSE(ParseHistoryQuery(query, kQueryNow)) << query;
  }
}

}  // namespace
}  // namespace vigla
