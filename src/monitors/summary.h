#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "monitors/printer_info.h"

namespace vigla {

// One filament of the job as the panel lists it.
struct SummaryFilament {
  std::string color_hex;
  std::string material;
  double grams = 0;
};

// What a monitor reports of its printer for the panel; each family decides
// the values, BuildSummary gives every family the same members.
struct SummaryValues {
  // "printing", "paused", "finished", "failed", "stopped" (a cancelled job,
  // until the next one starts), "preparing", "idle", or "offline" whenever
  // the monitor has no live connection.
  std::string status;
  double progress = 0;  // percent
  std::string file;     // name of the current or last job
  double grams = 0;     // filament of the job
  // Filament the job has used so far, the same measure on every family, so
  // that the panel may add the printers' figures up.
  double used_grams = 0;
  std::vector<std::string> colors;
  std::vector<SummaryFilament> filaments;
  int64_t remaining_minutes = 0;
  // Degrees Celsius and layers, as far as the printer reports them.
  std::optional<double> nozzle_temp;
  std::optional<double> bed_temp;
  std::optional<int64_t> layer;
  std::optional<int64_t> total_layers;
  WallTime last_seen{};  // of the last message; the zero time when none came
  // Why an offline printer is not connected and reporting (offline_reason.h);
  // "" otherwise.
  std::string offline_reason;
  // What the printer needs from its owner (SetAttention); "" when nothing.
  std::string attention;
};

// The summary object: "name", "kind" (the family's display label, "Bambu" or
// "Creality"), "ip", "status", "progress", "file", "grams", "usedGrams" and
// each filament's "grams" rounded to one decimal, "colors", "filaments" (objects
// with "colorHex", "material", "grams"), "remainingMinutes" as an integer and
// "lastSeen" in whole seconds since 1970 (0 when nothing came), "attention"
// and "offlineReason" ("" unless the status is "offline"); while the
// printer is connected, "nozzleTemp" and "bedTemp" rounded to one decimal
// when it reported them, and "layer" and "totalLayers" when it reported a
// total above 0.
JsonObject BuildSummary(std::string_view kind_label, const PrinterInfo& printer, const SummaryValues& values);

}  // namespace vigla
