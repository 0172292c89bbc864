#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "monitors/printer_info.h"

namespace vigla {

// The "networkType" of the printer documents of the two supported families.
inline constexpr std::string_view kBambuNetworkType = "Bambu Lab (MQTT)";
inline constexpr std::string_view kCrealityNetworkType = "Creality (K1, K1 Max, Ender-3 V3)";

// The printers to watch, from the account's printer, filament type and spool
// documents (any list may be empty): one record per physical printer that is
// in the farm and monitored, of a supported family, and complete enough to be
// reached. Unusable documents are left out without a message. Sorted by name
// lower-cased by Unicode rules.
std::vector<PrinterInfo> BuildPrinterList(const std::vector<JsonObject>& printers,
                                          const std::vector<JsonObject>& filament_types,
                                          const std::vector<JsonObject>& spools);

// The text that tells which physical printer a document describes: "sn:" and
// the serial number, "did:" and the device id, "ip:" with the address and
// network type, or "id:" with the document's identifiers, the first that
// applies.
std::string Identity(const JsonObject& printer);

}  // namespace vigla
