#include "monitors/summary.h"

#include "base/num.h"

namespace vigla {

JsonObject BuildSummary(std::string_view kind_label, const PrinterInfo& printer, const SummaryValues& values) {
  JsonArray colors(values.Colors.begin(), values.Colors.end());
  JsonArray filaments;
  for (const SummaryFilament& f : values.Filaments) {
    filaments.emplace_back(JsonObject{
        {"colorHex", f.ColorHex},
        {"material", f.Material},
        {"grams", RoundDecimals(f.Grams, 1)},
    });
  }
  int64_t last_seen = 0;
  if (values.LastSeen != WallTime{}) {
    last_seen = std::chrono::floor<std::chrono::seconds>(values.LastSeen).time_since_epoch().count();
  }
  JsonObject summary{
      {"name", printer.Name},
      {"kind", kind_label},
      {"ip", printer.IP},
      {"status", values.Status},
      {"progress", values.Progress},
      {"file", values.File},
      {"grams", RoundDecimals(values.Grams, 1)},
      {"usedGrams", RoundDecimals(values.UsedGrams, 1)},
      {"colors", std::move(colors)},
      {"filaments", std::move(filaments)},
      {"remainingMinutes", values.RemainingMinutes},
      {"lastSeen", last_seen},
  };
  if (values.Status == "offline") return summary;
  if (values.NozzleTemp.has_value()) summary.insert_or_assign("nozzleTemp", RoundDecimals(*values.NozzleTemp, 1));
  if (values.BedTemp.has_value()) summary.insert_or_assign("bedTemp", RoundDecimals(*values.BedTemp, 1));
  if (values.TotalLayers.value_or(0) > 0) {
    summary.insert_or_assign("layer", values.Layer.value_or(0));
    summary.insert_or_assign("totalLayers", *values.TotalLayers);
  }
  return summary;
}

}  // namespace vigla
