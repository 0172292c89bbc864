#include "monitors/summary.h"

#include "base/num.h"

namespace vigla {

JsonObject BuildSummary(std::string_view kind_label, const PrinterInfo& printer, const SummaryValues& values) {
  JsonArray colors(values.colors.begin(), values.colors.end());
  JsonArray filaments;
  for (const SummaryFilament& f : values.filaments) {
    filaments.emplace_back(JsonObject{
        {"colorHex", f.color_hex},
        {"material", f.material},
        {"grams", RoundDecimals(f.grams, 1)},
    });
  }
  int64_t last_seen = 0;
  if (values.last_seen != WallTime{}) {
    last_seen = std::chrono::floor<std::chrono::seconds>(values.last_seen).time_since_epoch().count();
  }
  JsonObject summary{
      {"name", printer.name},
      {"kind", kind_label},
      {"ip", printer.ip},
      {"status", values.status},
      {"progress", values.progress},
      {"file", values.file},
      {"grams", RoundDecimals(values.grams, 1)},
      {"usedGrams", RoundDecimals(values.used_grams, 1)},
      {"colors", std::move(colors)},
      {"filaments", std::move(filaments)},
      {"remainingMinutes", values.remaining_minutes},
      {"lastSeen", last_seen},
      {"attention", values.attention},
      {"offlineReason", values.status == "offline" ? values.offline_reason : std::string()},
  };
  if (values.status == "offline") return summary;
  if (values.nozzle_temp.has_value()) summary.insert_or_assign("nozzleTemp", RoundDecimals(*values.nozzle_temp, 1));
  if (values.bed_temp.has_value()) summary.insert_or_assign("bedTemp", RoundDecimals(*values.bed_temp, 1));
  if (values.total_layers.value_or(0) > 0) {
    summary.insert_or_assign("layer", values.layer.value_or(0));
    summary.insert_or_assign("totalLayers", *values.total_layers);
  }
  return summary;
}

}  // namespace vigla
