/*
 * Exercises the daily filament totals from event to chart: which grams an event yields, which
 * local day a moment falls on, how FilamentDays merges and limits its days, and how its text is
 * written and read back. Most tests walk a table of cases and name the failing one in the message.
 * The expected values are literal, so they also fix the rounding, two decimals in the stored text
 * and one in LastDays.
 */
#include "events/filament_days.h"

#include <gtest/gtest.h>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/testing/scoped_env.h"

namespace vigla {
namespace {

using namespace std::chrono;

// Fifteen consecutive days of December 2026, "2026-12-01" onwards.
std::string December(int day) { return "2026-12-" + std::string(day < 10 ? "0" : "") + std::to_string(day); }

TEST(FilamentDaysTest, AddKeepsTheFourteenMostRecentDaysInOrder) {
  struct Step {
    std::string day;
    double grams;
  };
  // The rejected days each fail in their own way: too short, not in the calendar, wrong
  // separators, empty. The last rejected figure, 2e9, is finite but above the upper limit of 1e9.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<FilamentDay> want;
  } cases[] = {
      {"a new day", {{December(3), 12.5}}, {{December(3), 12.5}}},
      {"the same day adds", {{December(3), 12.5}, {December(3), 0.25}}, {{December(3), 12.75}}},
      {"an earlier day goes before", {{December(3), 1}, {December(1), 2}}, {{December(1), 2}, {December(3), 1}}},
      {"nothing that is not a day or a positive figure",
       {{"2026-12-1", 1},
        {"2026-02-30", 1},
        {"2026/12/01", 1},
        {"", 1},
        {December(2), 0},
        {December(2), -4},
        {December(2), std::nan("")},
        {December(2), std::numeric_limits<double>::infinity()},
        {December(2), 2e9}},
       {}},
  };
  for (const Case& c : cases) {
    // A fresh object for each case keeps totals from carrying over.
    FilamentDays days;
    for (const Step& step : c.steps) days.Add(step.day, step.grams);
    EXPECT_EQ(days.Days(), c.want) << c.name;
  }

  FilamentDays fifteen;
  // The grams equal the day number, so the checks below can tell which entry survived.
  for (int day = 1; day <= 14; ++day) fifteen.Add(December(day), day);
  ASSERT_EQ(fifteen.Days().size(), FilamentDays::kDays);
  EXPECT_EQ(fifteen.Days().front(), (FilamentDay{December(1), 1}));
  // The fifteenth day drops the oldest; a day older than all kept never enters.
  fifteen.Add(December(15), 15);
  // This day sorts before 2026-12-02, the oldest one left, and the list is full, so it is turned
  // away without pushing anything out.
  fifteen.Add("2026-11-30", 30);
  ASSERT_EQ(fifteen.Days().size(), FilamentDays::kDays);
  EXPECT_EQ(fifteen.Days().front(), (FilamentDay{December(2), 2}));
  EXPECT_EQ(fifteen.Days().back(), (FilamentDay{December(15), 15}));
}

TEST(FilamentDaysTest, TextReadsBackAsTheSameDays) {
  FilamentDays days;
  // The later day goes in first, so the text below also shows that the order comes from the dates
  // and not from the calls.
  days.Add(December(14), 12.345);
  days.Add(December(2), 1);
  EXPECT_EQ(days.Text(), R"([{"day":"2026-12-02","grams":1},{"day":"2026-12-14","grams":12.35}])");
  // Rounding happens when the text is written, so the day read back holds 12.35 while the original
  // object still holds 12.345.
  EXPECT_EQ(FilamentDays(DecodeFilamentDays(days.Text())).Days(),
            (std::vector<FilamentDay>{{December(2), 1}, {December(14), 12.35}}));
  EXPECT_EQ(FilamentDays().Text(), "[]");
}

TEST(FilamentDaysTest, DamagedFilesGiveWhatIsUsable) {
  // In the long array only the last item is usable; the others fail on type, a missing member, the
  // date or the range, and none of them stops the reading. The oversized text is otherwise valid
  // JSON, so the size limit alone accounts for its empty result.
  struct Case {
    std::string text;
    std::vector<FilamentDay> want;
  } cases[] = {
      {"", {}},
      {"{}", {}},
      {"[{\"day\":\"2026-12-01\",\"grams\":3}", {}},  // cut short
      {"\x89PNG\r\n", {}},
      {R"([{"day":"2026-12-01","grams":"3"},{"day":20261201,"grams":3},{"grams":3},{"day":"2026-12-01"},)"
       R"({"day":"2026-13-01","grams":3},{"day":"2026-12-01","grams":-3},{"day":"2026-12-01","grams":1e300},)"
       R"(7,null,[],{"day":"2026-12-02","grams":4.5}])",
       {{December(2), 4.5}}},
      // Larger than the agent ever writes.
      {"[" + std::string(20000, ' ') + R"({"day":"2026-12-02","grams":4.5}])", {}},
  };
  for (const Case& c : cases) {
    // The cut keeps the 20000 spaces of the oversized case out of a failure message.
    EXPECT_EQ(DecodeFilamentDays(c.text), c.want) << c.text.substr(0, 80);
  }
  // Twice the same day, and more days than are kept, as a hand-edited file might hold.
  std::string many = "[";
  // Each item ends in a comma, so the one appended after the loop, which has none, closes the
  // array properly.
  for (int day = 1; day <= 15; ++day) many += R"({"day":")" + December(day) + R"(","grams":1},)";
  many += R"({"day":")" + December(15) + R"(","grams":2}])";
  FilamentDays read(DecodeFilamentDays(many));
  ASSERT_EQ(read.Days().size(), FilamentDays::kDays);
  EXPECT_EQ(read.Days().front().day, December(2));
  // December 15 appears with 1 gram and again with 2; the constructor merges them into 3.
  EXPECT_EQ(read.Days().back(), (FilamentDay{December(15), 3}));
}

TEST(FilamentDaysTest, LastDaysFillTheGapsUpToToday) {
  // The last entry lies after the "today" used first, and must not show up in that result.
  const std::vector<FilamentDay> kept = {{"2026-02-27", 5.55}, {"2026-03-01", 7}, {"2026-03-09", 1}};
  // Four days ending on March 2 start at February 27 and cross the month's end; 5.55 is rounded to
  // 5.6, and days without an entry get 0.
  EXPECT_EQ(LastDays(kept, "2026-03-02", 4),
            (std::vector<FilamentDay>{{"2026-02-27", 5.6}, {"2026-02-28", 0}, {"2026-03-01", 7}, {"2026-03-02", 0}}));
  // 2028 is a leap year, so the day before March 1 is February 29.
  EXPECT_EQ(LastDays({}, "2028-03-01", 2), (std::vector<FilamentDay>{{"2028-02-29", 0}, {"2028-03-01", 0}}));
  // Fourteen days include today, so the first lies 13 days back, across the year's end.
  EXPECT_EQ(LastDays(kept, "2027-01-01", 14).front().day, "2026-12-19");
  EXPECT_TRUE(LastDays(kept, "yesterday", 14).empty());
}

TEST(FilamentDaysTest, LocalDayFollowsTheTimeZone) {
  // 2026-12-14T22:30:00Z.
  const WallTime t = WallTime(sys_days(year(2026) / 12 / 14)) + hours(22) + minutes(30);
  // POSIX zone strings count hours west of UTC as positive: TRT-3 is three hours ahead, making
  // 22:30 into 01:30 the next day, while EST5 is five behind, making it 17:30 the same day.
  for (auto [zone, want] :
       {std::pair{"UTC0", "2026-12-14"}, std::pair{"TRT-3", "2026-12-15"}, std::pair{"EST5", "2026-12-14"}}) {
    ScopedTimeZone tz(zone);
    EXPECT_EQ(LocalDay(t), want) << zone;
  }
}

TEST(FilamentDaysTest, EventGramsComeFromTheJob) {
  struct Case {
    std::string_view type;
    std::optional<JsonObject> job;
    double want;
  } cases[] = {
      {kPrintFinished, JsonObject{{"usedGrams", 12.5}, {"estimatedGrams", 14.0}}, 12.5},
      {kPrintFinished, JsonObject{{"usedGrams", 0.0}, {"estimatedGrams", 14.0}}, 14},
      {kPrintError, JsonObject{{"usedGrams", 3.25}}, 3.25},
      {kPrintError, JsonObject{{"usedGrams", 0.0}, {"estimatedGrams", 14.0}}, 0},
      {kPrintFinished, JsonObject{{"name", "benchy.gcode"}}, 0},
      {kPrintFinished, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Event event;
    event.type = c.type;
    // A case without a job leaves the event's pointer unset, which takes the early return in
    // EventGrams.
    if (c.job) event.job = std::make_shared<const JsonObject>(*c.job);
    EXPECT_EQ(EventGrams(event), c.want) << c.type << " " << (c.job ? ToJson(JsonValue(*c.job)).value_or("") : "");
  }
}

}  // namespace
}  // namespace vigla
