#include "monitors/bambu/warning_ledger.h"

#include <algorithm>

#include "monitors/bambu/hms.h"

namespace vigla {

WarningLedger::WarningLedger(std::string printer_key, const std::vector<WarningRecord>& records)
    : key_(std::move(printer_key)) {
  for (const WarningRecord& record : records) {
    if (record.code.empty()) {
      baselined_ = true;
    } else {
      codes_.insert_or_assign(record.code, record);
    }
  }
}

std::vector<std::string> WarningLedger::Weigh(const ReportList<HmsEntry>& hms, const std::string& run, WallTime now,
                                              std::vector<WarningRecord>& changed) {
  std::vector<std::string> tell;
  std::vector<std::string> showing;
  auto told = [&](const std::string& code) {
    WarningRecord& record = codes_[code];
    record = WarningRecord{key_, code, run, now, std::nullopt};
    changed.push_back(record);
  };
  for (const HmsEntry& entry : hms) {
    std::optional<HmsCode> code = ReadHms(entry);
    if (!code || !code->WorthReporting()) continue;
    if (std::find(showing.begin(), showing.end(), code->text) != showing.end()) continue;
    showing.push_back(code->text);
    auto known = codes_.find(code->text);
    if (!baselined_) {
      told(code->text);
    } else if (known == codes_.end() || (known->second.cleared && known->second.run_identity != run) ||
               (known->second.cleared && now - *known->second.cleared >= kClearFor)) {
      tell.push_back(code->text);
      told(code->text);
    } else if (known->second.cleared) {
      // Back before it was worth telling again: the same showing as told.
      known->second.cleared.reset();
      changed.push_back(known->second);
    }
  }
  for (auto at = codes_.begin(); at != codes_.end();) {
    WarningRecord& record = at->second;
    if (!record.cleared && std::find(showing.begin(), showing.end(), record.code) == showing.end()) {
      record.cleared = now;
      changed.push_back(record);
    }
    // Told again like a code never told: nothing left to remember.
    at = record.cleared && now - *record.cleared >= kClearFor ? codes_.erase(at) : std::next(at);
  }
  if (!baselined_) {
    baselined_ = true;
    changed.push_back(WarningRecord{key_, "", "", now, std::nullopt});
  }
  return tell;
}

}  // namespace vigla
