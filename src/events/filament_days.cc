/*
 * Keeps filament totals per calendar day and turns them to and from JSON text. Add is the one
 * place that changes the totals: it sorts, merges and limits them, and the constructor feeds
 * stored days through it too. DecodeFilamentDays only filters items, so its result may be unsorted
 * or hold a day twice until a FilamentDays is built from it. LastDays lays such totals over an
 * unbroken run of days.
 */
#include "events/filament_days.h"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/num.h"
#include "base/wall_time.h"

namespace vigla {
namespace {

using namespace std::chrono;

// No day of any farm comes near this; a larger figure is a damaged file or
// a broken report, and would only squash every other bar of the chart.
constexpr double kMaxGrams = 1e9;
// Fourteen entries take well under a kilobyte.
constexpr size_t kMaxFileBytes = 16 * 1024;

std::optional<year_month_day> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  int part = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      ++part;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Digits build up from the left: "2026" gives 2, 20, 202, 2026. The fixed length caps a part
    // at four digits, so the int cannot overflow.
    parts[part] = parts[part] * 10 + (text[i] - '0');
  }
  const year_month_day day{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                           std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Turns away dates the calendar lacks, such as 2026-02-30, which pass the digit checks.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::string FormatDay(const year_month_day& day) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

bool UsableGrams(double grams) { return std::isfinite(grams) && grams > 0 && grams <= kMaxGrams; }

}  // namespace

std::string LocalDay(WallTime t) {
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

double EventGrams(const Event& event) {
  if (!event.job) return 0;
  const double used = Num(*event.job, "usedGrams").value;
  // The estimate stands in for a zero count on a finished print only: used 0 with estimated 14
  // gives 14 there, but 0 for a failed print.
  if (used > 0 || event.type != kPrintFinished) return used;
  return Num(*event.job, "estimatedGrams").value;
}

FilamentDays::FilamentDays(const std::vector<FilamentDay>& days) {
  for (const FilamentDay& day : days) Add(day.day, day.grams);
}

void FilamentDays::Add(std::string_view day, double grams) {
  if (!UsableGrams(grams) || !ParseDay(day)) return;
  // The binary search needs days_ sorted, which the insertion below preserves.
  auto at = std::lower_bound(days_.begin(), days_.end(), day,
                             [](const FilamentDay& kept, std::string_view d) { return kept.day < d; });
  if (at != days_.end() && at->day == day) {
    // Two usable figures can add up to too much: 6e8 plus 6e8 exceeds kMaxGrams, so the second is
    // dropped and the day stays at 6e8.
    if (UsableGrams(at->grams + grams)) at->grams += grams;
    return;
  }
  // The days' text form sorts as the days do.
  if (days_.size() == kDays && at == days_.begin()) return;
  days_.insert(at, FilamentDay{std::string(day), grams});
  // The day just inserted is never the one erased, since a full list has already turned away a day
  // older than its first.
  if (days_.size() > kDays) days_.erase(days_.begin());
}

std::string FilamentDays::Text() const {
  JsonArray items;
  for (const FilamentDay& day : days_) {
    items.emplace_back(JsonObject{{"day", day.day}, {"grams", RoundDecimals(day.grams, 2)}});
  }
  // Every figure is finite (Add admits no other), so the text always forms.
  return ToJson(JsonValue(std::move(items))).value_or("[]");
}

std::vector<FilamentDay> DecodeFilamentDays(std::string_view text) {
  std::vector<FilamentDay> days;
  if (text.size() > kMaxFileBytes) return days;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsArray()) return days;
  for (const JsonValue& item : parsed->AsArray()) {
    if (!item.IsObject()) continue;
    const JsonValue* grams = Member(item.AsObject(), "grams");
    if (grams == nullptr || !grams->IsNumber()) continue;
    // A whole figure such as 1 may be parsed as an integer, so both number forms are brought to
    // double before the range check.
    const double value = grams->IsDouble() ? grams->AsDouble() : static_cast<double>(grams->AsInteger());
    const std::string day = TextMember(item.AsObject(), "day");
    if (!UsableGrams(value) || !ParseDay(day)) continue;
    days.push_back(FilamentDay{day, value});
  }
  return days;
}

std::vector<FilamentDay> LastDays(const std::vector<FilamentDay>& kept, std::string_view today, size_t count) {
  std::vector<FilamentDay> days;
  const std::optional<year_month_day> last = ParseDay(today);
  if (!last) return days;
  // The test comes before the decrement, so the body sees count - 1 down to 0, and a count of 0
  // gives no days.
  for (size_t back = count; back-- > 0;) {
    // sys_days counts plain days, so the subtraction crosses months and leap days: three back from
    // 2026-03-02 is 2026-02-27.
    FilamentDay day{FormatDay(year_month_day(sys_days(*last) - std::chrono::days(back))), 0};
    for (const FilamentDay& k : kept) {
      if (k.day == day.day) day.grams = RoundDecimals(k.grams, 1);
    }
    days.push_back(std::move(day));
  }
  return days;
}

}  // namespace vigla
