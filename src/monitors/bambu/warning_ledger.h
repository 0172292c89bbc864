#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "monitors/bambu/bambu_state.h"
#include "store/store.h"

namespace vigla {

// Which of a printer's warnings to tell, from the codes it told before as
// the ledger keeps them: a code is told once per run (and, while no run is
// open, once at the printer); once it has cleared it is told again in
// another run, or after it stayed clear for kClearFor. The first full list
// of a printer the ledger knows nothing of is the baseline: what it shows
// was showing before the agent watched, and is taken as told.
class WarningLedger {
 public:
  static constexpr std::chrono::minutes kClearFor{30};

  // `records` as the ledger holds them for the printer of `printer_key`.
  WarningLedger(std::string printer_key, const std::vector<WarningRecord>& records);

  // Weighs a report's whole "hms" list at `now`, `run` being the identity
  // of the open run ("" when none is): gives the codes to tell, worth
  // reporting, each once, and appends the records that changed.
  std::vector<std::string> Weigh(const ReportList<HmsEntry>& hms, const std::string& run, WallTime now,
                                 std::vector<WarningRecord>& changed);

 private:
  const std::string key_;
  bool baselined_ = false;
  std::map<std::string, WarningRecord> codes_;  // by code; those clear for kClearFor or longer are forgotten
};

}  // namespace vigla
