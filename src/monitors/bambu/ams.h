#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/bambu/bambu_state.h"

namespace vigla {

// Slot keys name a filament holder: the decimal text of 4 × AMS unit id +
// tray id ("0" for unit 0 tray 0, "6" for unit 1 tray 2, the AMS lite of
// unit 16 from "64", an AMS HT 128 + k from "512"), or a text for an
// external spool holder: the one of a printer with one holder, whatever id
// it reports, and the left (254) of a printer with two; the right (255) has
// the second.
inline constexpr std::string_view kExternalSlot = "ext254";
inline constexpr std::string_view kSecondExternalSlot = "ext255";

// Which AMS slots hold a spool, from the state's "ams" object: one entry per
// tray with a numeric id, true when its bit of "tray_exist_bits" is set.
// Units below id 16 own bits 4 × id on, units up to id 127 bits 24 + 4 ×
// (id − 16) on, and an AMS HT (id 128 + k, one tray) bit 16 + k; bits
// beyond 63 read as empty. Empty when "tray_exist_bits" is not a
// hexadecimal text of at most 64 bits.
std::map<std::string, bool> ExistSlots(const BambuAms& ams);

// The slots whose tray reports a spool identifier ("tray_uuid" with
// something besides zeros), keyed like ExistSlots; ids that are missing or
// not numeric count as 0 here.
std::set<std::string> TaggedSlots(const BambuAms& ams);

// The label the printer shows for a slot: "A1" to "D4" for the usual four
// units of four trays, the unit's place in the "ams" list deciding the
// letter ("5" and on past the fourth unit); "Harici" (external) for a key
// that is not a number.
std::string SlotLabel(std::string_view slot, const BambuAms& ams);

// The slot key of one element of the printer's AMS mapping: below 256 a tray
// number (254 and 255 an external holder), from 256 on (unit << 8) | tray,
// units 254 and 255 the external holders; empty for "no tray" (negative or
// 65535). `holders` is the printer's number of external holders (1 or 2).
std::string TrayIDFromMapping(int64_t v, int holders = 1);

// The printer's number of nozzles from its extruder block, 1 without one.
int Nozzles(const BambuState& state);
// The number of external spool holders: one per nozzle, at most two.
int ExternalHolders(const BambuState& state);

// The slot that feeds the nozzle now: on a printer with an extruder block
// what its active nozzle reports ("snow"), otherwise the AMS's "tray_now";
// none while nothing feeds ("255", 0xFFFF, an idle nozzle's 0xFEFF).
std::optional<std::string> FeedingSlot(const BambuState& state);

// The state's AMS mapping, element i feeding filament i + 1: "mapping" when
// it is a list with elements, else "ams_mapping", else nothing. Elements
// read as whole numbers, 0 when not numeric.
std::vector<int64_t> AmsMapping(const BambuState& state);

}  // namespace vigla
