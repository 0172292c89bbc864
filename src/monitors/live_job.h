#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store.h"

namespace vigla {

// One filament of a live job.
struct LiveJobFilament {
  int64_t index = 0;  // from 1
  double grams = 0;   // written as given
  std::string slot;   // the holder that feeds it; may be empty
  JsonObject extra;   // the family's own members ("material", "meters", ...)
};

// What every family writes about a running or finished job.
struct LiveJobValues {
  std::string name;     // job (file) name
  std::string status;   // "printing", "paused", "finished", "failed" or "idle"
  double progress = 0;  // percent
  double used_grams = 0;
  std::vector<LiveJobFilament> filaments;
};

// The live job object with the members every family shares: "name",
// "status", "progress", "usedGrams" rounded to two decimals and "filaments"
// (objects with "index", "grams" and "slot" beside the family's own). Each
// family adds its own top-level members to the result.
JsonObject BuildLiveJob(const LiveJobValues& values);

// A live job's filaments as the ledger keeps them with its run: each
// entry's "slot" and "grams", with its "material" and "colorHex" where the
// family gives them.
std::vector<RunFilament> RunFilamentsOf(const JsonObject& job);

// Grams as an event's body shows them: whole grams from 0.95 g on ("41 g",
// "1 g"), one decimal below and never less than "0.1 g", so that a small
// job is shown as what it took rather than as "0 g".
std::string GramsText(double grams);

}  // namespace vigla
