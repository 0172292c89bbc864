#include "monitors/bambu/ams.h"

#include <charconv>
#include <fmt/format.h>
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

// The id member as a whole number, none when it is missing or not numeric.
std::optional<int64_t> NumericId(const JsonObject& object) {
  Number id = num(object, "id");
  if (!id.ok) return std::nullopt;
  return BoundedId(id.value);
}

const JsonArray* Units(const JsonObject& ams) { return ArrayMember(ams, "ams"); }

const JsonArray* Trays(const JsonValue& unit) {
  return unit.is_object() ? ArrayMember(unit.as_object(), "tray") : nullptr;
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

bool HasTag(const JsonObject& tray) {
  std::string uuid = TextMember(tray, "tray_uuid");
  return uuid.find_first_not_of('0') != std::string::npos;
}

}  // namespace

std::map<std::string, bool> existSlots(const JsonObject& ams) {
  std::map<std::string, bool> slots;
  std::optional<uint64_t> bits = ParseHex64(TextMember(ams, "tray_exist_bits"));
  const JsonArray* units = Units(ams);
  if (!bits || units == nullptr) return slots;
  for (const JsonValue& unit : *units) {
    const JsonArray* trays = Trays(unit);
    std::optional<int64_t> u = unit.is_object() ? NumericId(unit.as_object()) : std::nullopt;
    if (!u || trays == nullptr) continue;
    const int64_t first_bit = FirstBit(*u);
    for (const JsonValue& tray : *trays) {
      std::optional<int64_t> t = tray.is_object() ? NumericId(tray.as_object()) : std::nullopt;
      if (!t) continue;
      const int64_t bit = first_bit + *t;
      slots[SlotKey(*u, *t)] = bit >= 0 && bit <= 63 && ((*bits >> bit) & 1) != 0;
    }
  }
  return slots;
}

std::set<std::string> taggedSlots(const JsonObject& ams) {
  std::set<std::string> tagged;
  const JsonArray* units = Units(ams);
  if (units == nullptr) return tagged;
  for (const JsonValue& unit : *units) {
    const JsonArray* trays = Trays(unit);
    if (trays == nullptr) continue;
    const int64_t u = BoundedId(num(unit.as_object(), "id").value);
    for (const JsonValue& tray : *trays) {
      if (!tray.is_object() || !HasTag(tray.as_object())) continue;
      tagged.insert(SlotKey(u, BoundedId(num(tray.as_object(), "id").value)));
    }
  }
  return tagged;
}

std::string slotLabel(std::string_view slot, const JsonObject& ams) {
  const Integer n = ParseInteger(slot);
  if (!n.ok) return "Harici";
  const int64_t unit = n.value / 4;
  const int64_t tray = n.value % 4;
  int64_t position = unit;
  if (const JsonArray* units = Units(ams)) {
    for (size_t i = 0; i < units->size(); ++i) {
      const JsonValue& u = (*units)[i];
      if (u.is_object() && BoundedId(num(u.as_object(), "id").value) == unit) position = static_cast<int64_t>(i);
    }
  }
  std::string letter = position >= 0 && position < 4 ? std::string(1, static_cast<char>('A' + position))
                                                      : std::to_string(position + 1);
  return fmt::format("{}{}", letter, tray + 1);
}

std::string TrayIDFromMapping(int64_t v) {
  if (v < 0 || v == 65535) return "";
  if (v < 256) return v == 254 || v == 255 ? std::string(kExternalSlot) : std::to_string(v);
  const int64_t unit = v / 256;
  const int64_t tray = v % 256;
  if (unit == 254 || unit == 255) return std::string(kExternalSlot);
  return SlotKey(unit, tray);
}

std::vector<int64_t> AmsMapping(const JsonObject& state) {
  const JsonArray* list = ArrayMember(state, "mapping");
  if (list == nullptr || list->empty()) list = ArrayMember(state, "ams_mapping");
  std::vector<int64_t> mapping;
  if (list == nullptr) return mapping;
  for (const JsonValue& element : *list) mapping.push_back(IntegerPart(num(element).value));
  return mapping;
}

}  // namespace vigla
