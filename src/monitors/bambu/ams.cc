#include "monitors/bambu/ams.h"

#include <fmt/format.h>
#include <charconv>
#include <optional>

#include "base/num.h"

namespace vigla {
namespace {

// Ids far beyond any real unit or tray are held at a bound where the key
// arithmetic cannot overflow; their bits read as empty all the same.
constexpr int64_t kIdBound = int64_t{1} << 53;

int64_t BoundedId(double id) {
  int64_t n = IntegerPart(id);
  return n > kIdBound ? kIdBound : n < -kIdBound ? -kIdBound : n;
}

std::string SlotKey(int64_t unit, int64_t tray) { return std::to_string(4 * unit + tray); }

// The id as a whole number, none when it is missing or not numeric.
std::optional<int64_t> NumericId(const ReportScalar& id) {
  Number n = id.Num();
  if (!n.ok) return std::nullopt;
  return BoundedId(n.value);
}

std::optional<uint64_t> ParseHex64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where a unit's trays begin in "tray_exist_bits": four bits a unit below id
// 16, four a unit from bit 24 on up to id 127; an AMS HT (id 128 on, one
// tray each) has one bit from bit 16 on, as real X1C reports show ("10eff"
// with units 0, 1, 2 and 128).
int64_t FirstBit(int64_t unit) {
  constexpr int64_t kFirstHt = 128;
  if (unit >= kFirstHt) return 16 + (unit - kFirstHt);
  return unit < 16 ? 4 * unit : 24 + 4 * (unit - 16);
}

bool HasTag(const BambuTray& tray) { return tray.tray_uuid.Text().find_first_not_of('0') != std::string_view::npos; }

}  // namespace

std::map<std::string, bool> ExistSlots(const BambuAms& ams) {
  std::map<std::string, bool> slots;
  std::optional<uint64_t> bits = ParseHex64(ams.tray_exist_bits.Text());
  if (!bits || ams.units.GetKind() != ReportList<BambuUnit>::Kind::kList) return slots;
  for (const BambuUnit& unit : ams.units) {
    std::optional<int64_t> u = NumericId(unit.id);
    if (!u || unit.trays.GetKind() != ReportList<BambuTray>::Kind::kList) continue;
    const int64_t first_bit = FirstBit(*u);
    for (const BambuTray& tray : unit.trays) {
      std::optional<int64_t> t = NumericId(tray.id);
      if (!t) continue;
      const int64_t bit = first_bit + *t;
      slots[SlotKey(*u, *t)] = bit >= 0 && bit <= 63 && ((*bits >> bit) & 1) != 0;
    }
  }
  return slots;
}

std::set<std::string> TaggedSlots(const BambuAms& ams) {
  std::set<std::string> tagged;
  for (const BambuUnit& unit : ams.units) {
    if (unit.trays.GetKind() != ReportList<BambuTray>::Kind::kList) continue;
    const int64_t u = BoundedId(unit.id.Num().value);
    for (const BambuTray& tray : unit.trays) {
      if (HasTag(tray)) tagged.insert(SlotKey(u, BoundedId(tray.id.Num().value)));
    }
  }
  return tagged;
}

std::string SlotLabel(std::string_view slot, const BambuAms& ams) {
  const Integer n = ParseInteger(slot);
  if (!n.ok) return "Harici";
  const int64_t unit = n.value / 4;
  const int64_t tray = n.value % 4;
  int64_t position = unit;
  for (size_t i = 0; i < ams.units.size(); ++i) {
    const BambuUnit& u = ams.units[i];
    if (u.object && BoundedId(u.id.Num().value) == unit) position = static_cast<int64_t>(i);
  }
  std::string letter =
      position >= 0 && position < 4 ? std::string(1, static_cast<char>('A' + position)) : std::to_string(position + 1);
  return fmt::format("{}{}", letter, tray + 1);
}

std::string TrayIDFromMapping(int64_t v, int holders) {
  if (v < 0 || v == 65535) return "";
  auto external = [holders](int64_t id) {
    return std::string(holders >= 2 && id == 255 ? kSecondExternalSlot : kExternalSlot);
  };
  if (v < 256) return v == 254 || v == 255 ? external(v) : std::to_string(v);
  const int64_t unit = v / 256;
  const int64_t tray = v % 256;
  if (unit == 254 || unit == 255) return external(unit);
  return SlotKey(unit, tray);
}

int Nozzles(const BambuState& state) {
  const int64_t count = IntegerPart(state.extruder_state.Num().value) & 0xF;
  return count >= 1 ? static_cast<int>(count) : 1;
}

int ExternalHolders(const BambuState& state) { return Nozzles(state) >= 2 ? 2 : 1; }

std::optional<std::string> FeedingSlot(const BambuState& state) {
  if (state.extruders.empty()) {
    if (!state.ams.tray_now.Present()) return std::nullopt;
    const Number tray = state.ams.tray_now.Num();
    if (!tray.ok || IntegerPart(tray.value) == 255) return std::nullopt;
    std::string slot = TrayIDFromMapping(IntegerPart(tray.value), 1);
    return slot.empty() ? std::nullopt : std::optional<std::string>(std::move(slot));
  }
  const int64_t active = (IntegerPart(state.extruder_state.Num().value) >> 4) & 0xF;
  for (const BambuExtruder& e : state.extruders) {
    const Number id = e.id.Num();
    if (!id.ok || IntegerPart(id.value) != active) continue;
    const Number snow = e.snow.Num();
    if (!snow.ok) return std::nullopt;
    const int64_t v = IntegerPart(snow.value);
    if (v < 0 || v > 0xFFFF || (v & 0xFF) == 0xFF) return std::nullopt;  // nothing loaded
    std::string slot = TrayIDFromMapping(v, ExternalHolders(state));
    return slot.empty() ? std::nullopt : std::optional<std::string>(std::move(slot));
  }
  return std::nullopt;
}

std::vector<int64_t> AmsMapping(const BambuState& state) {
  const ReportList<MappingEntry>& list = state.mapping.empty() ? state.ams_mapping : state.mapping;
  std::vector<int64_t> mapping;
  for (const MappingEntry& element : list) mapping.push_back(IntegerPart(element.value.Num().value));
  return mapping;
}

}  // namespace vigla
