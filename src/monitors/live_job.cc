#include "monitors/live_job.h"

#include "base/num.h"

namespace vigla {

JsonObject BuildLiveJob(const LiveJobValues& values) {
  JsonArray filaments;
  for (const LiveJobFilament& f : values.Filaments) {
    JsonObject filament = f.Extra;
    filament.insert_or_assign("index", f.Index);
    filament.insert_or_assign("grams", f.Grams);
    filament.insert_or_assign("slot", f.Slot);
    filaments.emplace_back(std::move(filament));
  }
  return JsonObject{
      {"name", values.Name},
      {"status", values.Status},
      {"progress", values.Progress},
      {"usedGrams", RoundDecimals(values.UsedGrams, 2)},
      {"filaments", std::move(filaments)},
  };
}

}  // namespace vigla
