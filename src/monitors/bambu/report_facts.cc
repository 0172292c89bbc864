#include "monitors/bambu/report_facts.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace vigla {

std::string GcodeState(const JsonObject& state) {
  std::string g = TextMember(state, "gcode_state");
  std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return g;
}

ReportFacts ReadReportFacts(const JsonObject& state) {
  ReportFacts f;
  f.gstate = GcodeState(state);
  f.subtask = TextMember(state, "subtask_name");
  f.gcode_file = TextMember(state, "gcode_file");
  const std::string task = TextMember(state, "task_id");
  f.local = task.empty() || task == "0";
  f.task_id = f.local ? f.subtask : task;
  if (!f.subtask.empty() || !f.gcode_file.empty()) f.job_key = task + "|" + f.subtask + "|" + f.gcode_file;
  return f;
}

namespace {

// Lists longer than any real printer sends: 4 AMS and 8 AMS HT units of at
// most 4 trays, a few warnings, a mapping entry per filament.
constexpr size_t kMostUnits = 32;
constexpr size_t kMostTrays = 16;
constexpr size_t kMostWarnings = 64;
constexpr size_t kMostMappingEntries = 64;

bool Named(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A member read as a text or a number: anything nested in its place is
// dropped (kept as null, which reads as missing).
void KeepScalar(JsonValue& value) {
  if (value.is_object() || value.is_array()) value = JsonValue();
}

// An element read as an object with these members (all scalars unless
// `nested` trims them further); anything else in its place becomes null,
// so that a list keeps the positions of its elements.
template <typename Nested>
void KeepObject(JsonValue& value, std::span<const std::string_view> names, Nested nested) {
  if (!value.is_object()) {
    value = JsonValue();
    return;
  }
  std::erase_if(value.as_object(), [&](const auto& member) { return !Named(names, member.first); });
  for (auto& [name, member] : value.as_object()) nested(name, member);
}

void ScalarsOnly(const std::string&, JsonValue& member) { KeepScalar(member); }

// A list of at most `most` elements, each trimmed by `element`; anything
// but a list becomes null.
template <typename Element>
void KeepList(JsonValue& value, size_t most, Element element) {
  if (!value.is_array()) {
    value = JsonValue();
    return;
  }
  JsonArray& list = value.as_array();
  if (list.size() > most) list.resize(most);
  for (JsonValue& e : list) element(e);
}

constexpr std::string_view kTrayMembers[] = {"id", "tray_uuid"};
constexpr std::string_view kUnitMembers[] = {"id", "tray"};
constexpr std::string_view kAmsMembers[] = {"ams", "tray_exist_bits"};
constexpr std::string_view kWarningMembers[] = {"attr", "code"};

void KeepTray(JsonValue& tray) { KeepObject(tray, kTrayMembers, ScalarsOnly); }

void KeepUnit(JsonValue& unit) {
  KeepObject(unit, kUnitMembers, [](const std::string& name, JsonValue& member) {
    if (name == "tray") {
      KeepList(member, kMostTrays, KeepTray);
    } else {
      KeepScalar(member);
    }
  });
}

void KeepAms(JsonValue& ams) {
  KeepObject(ams, kAmsMembers, [](const std::string& name, JsonValue& member) {
    if (name == "ams") {
      KeepList(member, kMostUnits, KeepUnit);
    } else {
      KeepScalar(member);
    }
  });
}

size_t Bytes(const JsonValue& value) {
  // Roughly the compact JSON text: a number, a name or a text with its
  // quotes and separators. Enough to hold a state to a bound.
  constexpr size_t kScalar = 8;
  switch (value.kind()) {
    case JsonValue::Kind::kText:
      return value.as_text().size() + 3;
    case JsonValue::Kind::kArray: {
      size_t n = 2;
      for (const JsonValue& e : value.as_array()) n += Bytes(e) + 1;
      return n;
    }
    case JsonValue::Kind::kObject:
      return ObjectBytes(value.as_object());
    default:
      return kScalar;
  }
}

}  // namespace

size_t ObjectBytes(const JsonObject& object) {
  size_t n = 2;
  for (const auto& [name, member] : object) n += name.size() + 4 + Bytes(member);
  return n;
}

void DropUnreadMembers(JsonObject& print) {
  // Everything detection, the job object and the summary read.
  static constexpr std::array<std::string_view, 12> kRead = {
      "ams",        "ams_mapping",       "gcode_file",  "gcode_state", "hms",          "mapping",
      "mc_percent", "mc_remaining_time", "print_error", "stg_cur",     "subtask_name", "task_id",
  };
  std::erase_if(print, [](const auto& member) { return !Named(kRead, member.first); });
  for (auto& [name, value] : print) {
    if (name == "ams") {
      KeepAms(value);
    } else if (name == "hms") {
      KeepList(value, kMostWarnings, [](JsonValue& entry) { KeepObject(entry, kWarningMembers, ScalarsOnly); });
    } else if (name == "mapping" || name == "ams_mapping") {
      KeepList(value, kMostMappingEntries, KeepScalar);
    } else {
      KeepScalar(value);
    }
  }
}

}  // namespace vigla
