#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "monitors/bambu/bambu_state.h"

namespace vigla {

// One printer warning of the "hms" list: "attr" and "code" as the printer
// sends them, and their text form "%04X_%04X_%04X_%04X" (upper and lower
// halves of attr, then of code).
struct HmsCode {
  uint32_t attr = 0;
  uint32_t code = 0;
  std::string text;

  // Only fatal (1) and serious (2) warnings reach the user, and never the
  // one that the printers raise on every start.
  bool WorthReporting() const;
};

// The warning of one "hms" entry; none when its "attr" and "code" are both
// 0 (missing, not numeric, or an entry that is not an object).
std::optional<HmsCode> ReadHms(const HmsEntry& entry);

// The first warning of the state's list that reaches the user, as its event
// writes it ("HMS " and the code); "" when none is showing.
std::string ShowingWarning(const BambuState& state);

// The state's "print_error" as the panel writes it, "Hata kodu " and its
// two halves in hexadecimal ("Hata kodu 0300_400C"); "" when it is 0.
std::string PrintErrorText(const BambuState& state);

}  // namespace vigla
