#pragma once

#include <string>
#include <string_view>

namespace vigla {

inline constexpr std::string_view kKindBambu = "bambu";
inline constexpr std::string_view kKindCreality = "creality";

// Filament properties used when the loaded spool does not give them.
inline constexpr double kDefaultDensity = 1.24;   // g/cm³
inline constexpr double kDefaultDiameter = 1.75;  // mm

// One watched printer, as built from the account's documents.
struct PrinterInfo {
  std::string id;           // the printer's identifier in the account
  std::string name;         // display name
  std::string kind;         // kKindBambu or kKindCreality
  std::string ip;           // never empty
  std::string access_code;  // never empty for Bambu printers
  std::string serial;       // never empty for Bambu printers
  double density = kDefaultDensity;
  double diameter = kDefaultDiameter;

  // Kind, ":" and the serial number, or the address when there is none. Tells
  // printers apart across reloads and begins their de-duplication keys.
  std::string Key() const;

  bool operator==(const PrinterInfo&) const = default;
};

}  // namespace vigla
