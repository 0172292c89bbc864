#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "events/event.h"

namespace vigla {

// The filament of one calendar day ("YYYY-MM-DD").
struct FilamentDay {
  std::string day;
  double grams = 0;

  bool operator==(const FilamentDay&) const = default;
};

// The calendar day of t in the process's time zone, "YYYY-MM-DD".
std::string LocalDay(WallTime t);

// The grams an accepted event adds to its day: its job's "usedGrams". A
// finished job that counted none gives its "estimatedGrams" instead, the
// figure its event's text shows. 0 for an event without a job.
double EventGrams(const Event& event);

// The per-day totals as the hub keeps them: the kDays most recent days that
// had any filament, oldest first.
class FilamentDays {
 public:
  static constexpr size_t kDays = 14;

  FilamentDays() = default;
  // The days a filament-days file held.
  explicit FilamentDays(const std::vector<FilamentDay>& days);

  // Adds grams to `day`; a day older than all kDays kept is dropped at once.
  // Days that are not "YYYY-MM-DD" dates and grams that are not positive
  // finite numbers change nothing.
  void Add(std::string_view day, double grams);

  const std::vector<FilamentDay>& Days() const { return days_; }

  // The file's text: a JSON array of {"day","grams"} objects, oldest first.
  std::string Text() const;

 private:
  std::vector<FilamentDay> days_;
};

// The days of a filament-days file. Items without a valid day or with grams
// that are not a positive finite number are skipped; a text that is not a
// JSON array, or is larger than any file the agent writes, gives none.
std::vector<FilamentDay> DecodeFilamentDays(std::string_view text);

// The `count` calendar days that end with `today`, oldest first, each with
// its grams in `kept` rounded to one decimal, or 0. None when `today` is not
// a valid day.
std::vector<FilamentDay> LastDays(const std::vector<FilamentDay>& kept, std::string_view today, size_t count);

}  // namespace vigla
