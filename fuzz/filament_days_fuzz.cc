// The filament-days file as read at start; the days read are kept and
// written again as the hub does when a job adds grams.
#include <cstdint>
#include <string_view>

#include "events/filament_days.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  FilamentDays days(DecodeFilamentDays(std::string_view(reinterpret_cast<const char*>(data), size)));
  days.Add("2026-12-14", 1.5);
  (void)DecodeFilamentDays(days.Text());
  (void)LastDays(days.Days(), "2026-12-14", FilamentDays::kDays);
  return 0;
}
