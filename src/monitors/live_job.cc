#include "monitors/live_job.h"

#include <fmt/printf.h>
#include <algorithm>

#include "base/num.h"

namespace vigla {

JsonObject BuildLiveJob(const LiveJobValues& values) {
  JsonArray filaments;
  for (const LiveJobFilament& f : values.filaments) {
    JsonObject filament = f.extra;
    filament.insert_or_assign("index", f.index);
    filament.insert_or_assign("grams", f.grams);
    filament.insert_or_assign("slot", f.slot);
    filaments.emplace_back(std::move(filament));
  }
  return JsonObject{
      {"name", values.name},
      {"status", values.status},
      {"progress", values.progress},
      {"usedGrams", RoundDecimals(values.used_grams, 2)},
      {"filaments", std::move(filaments)},
  };
}

std::vector<RunFilament> RunFilamentsOf(const JsonObject& job) {
  std::vector<RunFilament> out;
  const JsonArray* filaments = ArrayMember(job, "filaments");
  if (filaments == nullptr) return out;
  for (const JsonValue& value : *filaments) {
    if (!value.IsObject()) continue;
    const JsonObject& f = value.AsObject();
    out.push_back({TextMember(f, "material"), TextMember(f, "colorHex"), TextMember(f, "slot"), Num(f, "grams").value});
  }
  return out;
}

std::string GramsText(double grams) {
  if (grams >= 0.95) return fmt::sprintf("%.0f g", grams);
  return fmt::sprintf("%.1f g", std::max(grams, 0.1));
}

}  // namespace vigla
