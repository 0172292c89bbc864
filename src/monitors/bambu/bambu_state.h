#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/report_scalar.h"

namespace vigla {

// A member read as a list: absent, something else (which reads as no list),
// or a list of at most `most` elements; elements beyond are dropped. The
// elements' storage outlives a Clear, so a list read again and again keeps
// its buffers.
template <typename T>
class ReportList {
 public:
  enum class Kind : unsigned char { kAbsent, kOther, kList };

  Kind GetKind() const { return kind_; }
  bool Present() const { return kind_ != Kind::kAbsent; }
  // The elements; none unless the member is a list.
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size(); }
  size_t size() const { return kind_ == Kind::kList ? size_ : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return items_[i]; }

  void SetOther() { kind_ = Kind::kOther; }
  // Starts an empty list.
  void StartList() {
    kind_ = Kind::kList;
    size_ = 0;
  }
  // The next element, cleared; none when the list is full.
  T* Add(size_t most) {
    if (size_ == most) return nullptr;
    if (size_ == items_.size()) items_.emplace_back();
    T* item = &items_[size_++];
    item->Clear();
    return item;
  }
  void Clear() { kind_ = Kind::kAbsent; }
  // Takes the other's value whole when it has one: lists replace lists.
  void MergeFrom(const ReportList& other) {
    if (!other.Present()) return;
    kind_ = other.kind_;
    size_ = 0;
    for (const T& item : other) Add(other.size_)->CopyFrom(item);
  }

 private:
  Kind kind_ = Kind::kAbsent;
  size_t size_ = 0;
  std::vector<T> items_;
};

// Lists longer than any real printer sends: 4 AMS and 8 AMS HT units of at
// most 4 trays, a few warnings, a mapping entry per filament, two nozzles.
inline constexpr size_t kMostUnits = 32;
inline constexpr size_t kMostTrays = 16;
inline constexpr size_t kMostWarnings = 64;
inline constexpr size_t kMostMappingEntries = 64;
inline constexpr size_t kMostExtruders = 8;

struct BambuTray {
  ReportScalar id;
  ReportScalar tray_uuid;

  void Clear();
  void CopyFrom(const BambuTray& other);
};

struct BambuUnit {
  bool object = false;  // an element that is not an object has no members
  ReportScalar id;
  ReportList<BambuTray> trays;  // "tray"

  void Clear();
  void CopyFrom(const BambuUnit& other);
};

// The "ams" object, of which only the units' and trays' ids, the trays'
// tags, the presence bits and the tray feeding the nozzle are read.
struct BambuAms {
  enum class Kind : unsigned char { kAbsent, kOther, kObject };
  Kind kind = Kind::kAbsent;  // kOther: something else stands in its place
  ReportScalar tray_exist_bits;
  ReportScalar tray_now;        // slot key of the tray feeding, "254" external, "255" none
  ReportList<BambuUnit> units;  // "ams"

  bool Object() const { return kind == Kind::kObject; }
};

struct HmsEntry {
  ReportScalar attr;
  ReportScalar code;

  void Clear();
  void CopyFrom(const HmsEntry& other);
};

// One nozzle of the extruder block ("device" → "extruder" → "info").
struct BambuExtruder {
  ReportScalar id;    // 0 the right (main) nozzle, 1 the left
  ReportScalar snow;  // what feeds it now: (unit << 8) | tray

  void Clear();
  void CopyFrom(const BambuExtruder& other);
};

struct MappingEntry {
  ReportScalar value;

  void Clear() { value.Clear(); }
  void CopyFrom(const MappingEntry& other) { value.MergeFrom(other.value); }
};

// What the agent reads of a Bambu printer's "print" object: a report's
// members, or the state that the reports so far add up to. Members the
// agent never reads are never kept, so a printer's state stays small
// whatever its reports carry.
struct BambuState {
  ReportScalar bed_temper;
  ReportScalar gcode_file;
  ReportScalar gcode_state;
  ReportScalar layer_num;
  ReportScalar mc_percent;
  ReportScalar mc_remaining_time;
  ReportScalar nozzle_temper;
  ReportScalar print_error;
  // Why a job failed, as text ("50348044"): newer firmware tells a cancel
  // here with "print_error" 0.
  ReportScalar fail_reason;
  ReportScalar stg_cur;
  ReportScalar subtask_name;
  ReportScalar task_id;
  ReportScalar total_layer_num;
  BambuAms ams;
  ReportList<HmsEntry> hms;
  ReportList<MappingEntry> mapping;
  ReportList<MappingEntry> ams_mapping;
  // The extruder block: "state" (bits 0-3 the number of nozzles, 4-7 the
  // active one) and each nozzle's feed.
  ReportScalar extruder_state;
  ReportList<BambuExtruder> extruders;

  // Forgets every member, keeping the buffers for the next report.
  void Clear();
};

// Merges a report into the state: a member the report does not mention
// keeps its value; the "ams" object meets an "ams" object member by member;
// anything else the report gives replaces what was stored, lists whole (a
// report's "hms" or unit list is the whole new list), and an "ams" object
// where the state held none starts afresh.
void MergeReport(BambuState& state, const BambuState& report);

// About the size of what it holds as compact JSON, in bytes.
size_t StateBytes(const BambuState& state);

}  // namespace vigla
