#include "monitors/bambu/bambu_state.h"

namespace vigla {
namespace {

// Sizes as compact JSON, roughly: a number or a literal, a name or a text
// with its quotes and separators. Enough to hold a state to a bound.
constexpr size_t kScalarBytes = 8;

size_t MemberBytes(std::string_view name, size_t value_bytes) { return name.size() + 4 + value_bytes; }

size_t Scalar(std::string_view name, const ReportScalar& value) {
  return value.Present() ? MemberBytes(name, value.Bytes()) : 0;
}

template <typename T, typename Element>
size_t List(std::string_view name, const ReportList<T>& list, Element element) {
  if (!list.Present()) return 0;
  if (list.GetKind() == ReportList<T>::Kind::kOther) return MemberBytes(name, kScalarBytes);
  size_t n = 2;
  for (const T& item : list) n += element(item) + 1;
  return MemberBytes(name, n);
}

size_t TrayBytes(const BambuTray& tray) { return 2 + Scalar("id", tray.id) + Scalar("tray_uuid", tray.tray_uuid); }

size_t UnitBytes(const BambuUnit& unit) {
  if (!unit.object) return kScalarBytes;
  return 2 + Scalar("id", unit.id) + List("tray", unit.trays, TrayBytes);
}

size_t AmsBytes(const BambuAms& ams) {
  switch (ams.kind) {
    case BambuAms::Kind::kAbsent:
      return 0;
    case BambuAms::Kind::kOther:
      return MemberBytes("ams", kScalarBytes);
    case BambuAms::Kind::kObject:
      break;
  }
  return MemberBytes("ams", 2 + Scalar("tray_exist_bits", ams.tray_exist_bits) + Scalar("tray_now", ams.tray_now) +
                                List("ams", ams.units, UnitBytes));
}

size_t HmsBytes(const HmsEntry& entry) { return 2 + Scalar("attr", entry.attr) + Scalar("code", entry.code); }

size_t ExtruderBytes(const BambuExtruder& e) { return 2 + Scalar("id", e.id) + Scalar("snow", e.snow); }

size_t MappingBytes(const MappingEntry& entry) { return entry.value.Present() ? entry.value.Bytes() : kScalarBytes; }

}  // namespace

void BambuTray::Clear() {
  id.Clear();
  tray_uuid.Clear();
}

void BambuTray::CopyFrom(const BambuTray& other) {
  id.MergeFrom(other.id);
  tray_uuid.MergeFrom(other.tray_uuid);
}

void BambuUnit::Clear() {
  object = false;
  id.Clear();
  trays.Clear();
}

void BambuUnit::CopyFrom(const BambuUnit& other) {
  object = other.object;
  id.MergeFrom(other.id);
  trays.MergeFrom(other.trays);
}

void BambuExtruder::Clear() {
  id.Clear();
  snow.Clear();
}

void BambuExtruder::CopyFrom(const BambuExtruder& other) {
  id.MergeFrom(other.id);
  snow.MergeFrom(other.snow);
}

void HmsEntry::Clear() {
  attr.Clear();
  code.Clear();
}

void HmsEntry::CopyFrom(const HmsEntry& other) {
  attr.MergeFrom(other.attr);
  code.MergeFrom(other.code);
}

void BambuState::Clear() {
  for (ReportScalar* s :
       {&bed_temper, &gcode_file, &gcode_state, &layer_num, &mc_percent, &mc_remaining_time, &nozzle_temper,
        &print_error, &fail_reason, &stg_cur, &subtask_name, &task_id, &total_layer_num, &extruder_state}) {
    s->Clear();
  }
  extruders.Clear();
  ams.kind = BambuAms::Kind::kAbsent;
  ams.tray_exist_bits.Clear();
  ams.tray_now.Clear();
  ams.units.Clear();
  hms.Clear();
  mapping.Clear();
  ams_mapping.Clear();
}

void MergeReport(BambuState& state, const BambuState& report) {
  state.bed_temper.MergeFrom(report.bed_temper);
  state.gcode_file.MergeFrom(report.gcode_file);
  state.gcode_state.MergeFrom(report.gcode_state);
  state.layer_num.MergeFrom(report.layer_num);
  state.mc_percent.MergeFrom(report.mc_percent);
  state.mc_remaining_time.MergeFrom(report.mc_remaining_time);
  state.nozzle_temper.MergeFrom(report.nozzle_temper);
  state.print_error.MergeFrom(report.print_error);
  state.fail_reason.MergeFrom(report.fail_reason);
  state.stg_cur.MergeFrom(report.stg_cur);
  state.subtask_name.MergeFrom(report.subtask_name);
  state.task_id.MergeFrom(report.task_id);
  state.total_layer_num.MergeFrom(report.total_layer_num);
  switch (report.ams.kind) {
    case BambuAms::Kind::kAbsent:
      break;
    case BambuAms::Kind::kOther:
      state.ams.kind = BambuAms::Kind::kOther;
      state.ams.tray_exist_bits.Clear();
      state.ams.tray_now.Clear();
      state.ams.units.Clear();
      break;
    case BambuAms::Kind::kObject:
      if (!state.ams.Object()) {
        state.ams.tray_exist_bits.Clear();
        state.ams.tray_now.Clear();
        state.ams.units.Clear();
      }
      state.ams.kind = BambuAms::Kind::kObject;
      state.ams.tray_exist_bits.MergeFrom(report.ams.tray_exist_bits);
      state.ams.tray_now.MergeFrom(report.ams.tray_now);
      state.ams.units.MergeFrom(report.ams.units);
      break;
  }
  state.hms.MergeFrom(report.hms);
  state.mapping.MergeFrom(report.mapping);
  state.ams_mapping.MergeFrom(report.ams_mapping);
  state.extruder_state.MergeFrom(report.extruder_state);
  state.extruders.MergeFrom(report.extruders);
}

size_t StateBytes(const BambuState& state) {
  return 2 + Scalar("bed_temper", state.bed_temper) + Scalar("gcode_file", state.gcode_file) +
         Scalar("gcode_state", state.gcode_state) + Scalar("layer_num", state.layer_num) +
         Scalar("mc_percent", state.mc_percent) + Scalar("mc_remaining_time", state.mc_remaining_time) +
         Scalar("nozzle_temper", state.nozzle_temper) + Scalar("print_error", state.print_error) +
         Scalar("fail_reason", state.fail_reason) + Scalar("stg_cur", state.stg_cur) +
         Scalar("subtask_name", state.subtask_name) + Scalar("task_id", state.task_id) +
         Scalar("total_layer_num", state.total_layer_num) + AmsBytes(state.ams) + List("hms", state.hms, HmsBytes) +
         List("mapping", state.mapping, MappingBytes) + List("ams_mapping", state.ams_mapping, MappingBytes) +
         Scalar("extruder_state", state.extruder_state) + List("extruders", state.extruders, ExtruderBytes);
}

}  // namespace vigla
