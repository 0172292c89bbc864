#include "monitors/bambu/report_reader.h"

#include <boost/container/static_vector.hpp>
#include <string>

#include "monitors/json_reader.h"

namespace vigla {
namespace {

// Where the reader is: inside which object or list of the report.
enum class Place {
  kRoot,
  kPrint,
  kAms,
  kUnits,
  kUnit,
  kTrays,
  kTray,
  kHms,
  kHmsEntry,
  kMapping,
  kDevice,
  kExtruder,
  kExtruders,
  kExtruderEntry
};

// What the next value is to the reader, from the member name before it or
// the list it stands in.
enum class Slot { kIgnore, kScalar, kPrint, kAms, kUnits, kTrays, kHms, kMapping, kDevice, kExtruder, kExtruders };

// The report's members as they come; whatever the agent does not read is
// skipped, however deep, without being kept.
class ReportReader : public JsonEvents<ReportReader> {
 public:
  explicit ReportReader(BambuState& report) : report_(report) {}

  bool Found() const { return print_; }

 private:
  friend class JsonEvents<ReportReader>;

  struct Frame {
    Place place;
    void* target;  // the unit, tray, warning or list the place belongs to
  };

  // The slot of the value after the member `name` of the current object.
  void Aim(std::string_view name) {
    slot_ = Slot::kIgnore;
    const Frame& top = stack_.back();
    auto scalar_if = [&](std::string_view want, ReportScalar& member) {
      if (name != want) return false;
      slot_ = Slot::kScalar;
      scalar_ = &member;
      return true;
    };
    switch (top.place) {
      case Place::kRoot:
        if (name == "print") slot_ = Slot::kPrint;
        return;
      case Place::kPrint:
        if (scalar_if("bed_temper", report_.bed_temper) || scalar_if("gcode_file", report_.gcode_file) ||
            scalar_if("gcode_state", report_.gcode_state) || scalar_if("layer_num", report_.layer_num) ||
            scalar_if("mc_percent", report_.mc_percent) || scalar_if("mc_remaining_time", report_.mc_remaining_time) ||
            scalar_if("nozzle_temper", report_.nozzle_temper) || scalar_if("print_error", report_.print_error) ||
            scalar_if("fail_reason", report_.fail_reason) || scalar_if("stg_cur", report_.stg_cur) ||
            scalar_if("subtask_name", report_.subtask_name) || scalar_if("task_id", report_.task_id) ||
            scalar_if("total_layer_num", report_.total_layer_num)) {
          return;
        }
        if (name == "ams") slot_ = Slot::kAms;
        if (name == "hms") slot_ = Slot::kHms;
        if (name == "device") slot_ = Slot::kDevice;
        if (name == "mapping" || name == "ams_mapping") {
          slot_ = Slot::kMapping;
          list_ = name == "mapping" ? &report_.mapping : &report_.ams_mapping;
        }
        return;
      case Place::kAms:
        if (!scalar_if("tray_exist_bits", report_.ams.tray_exist_bits) &&
            !scalar_if("tray_now", report_.ams.tray_now) && name == "ams") {
          slot_ = Slot::kUnits;
        }
        return;
      case Place::kDevice:
        if (name == "extruder") slot_ = Slot::kExtruder;
        return;
      case Place::kExtruder:
        if (!scalar_if("state", report_.extruder_state) && name == "info") slot_ = Slot::kExtruders;
        return;
      case Place::kExtruderEntry: {
        auto* extruder = static_cast<BambuExtruder*>(top.target);
        if (!scalar_if("id", extruder->id)) scalar_if("snow", extruder->snow);
        return;
      }
      case Place::kUnit:
        if (!scalar_if("id", static_cast<BambuUnit*>(top.target)->id) && name == "tray") slot_ = Slot::kTrays;
        return;
      case Place::kTray: {
        auto* tray = static_cast<BambuTray*>(top.target);
        if (!scalar_if("id", tray->id)) scalar_if("tray_uuid", tray->tray_uuid);
        return;
      }
      case Place::kHmsEntry: {
        auto* entry = static_cast<HmsEntry*>(top.target);
        if (!scalar_if("attr", entry->attr)) scalar_if("code", entry->code);
        return;
      }
      default:
        return;
    }
  }

  // The slot of the next element of the current list: a new element, or
  // nothing once the list holds as many as it may.
  void NextElement() {
    const Frame& top = stack_.back();
    slot_ = Slot::kIgnore;
    switch (top.place) {
      case Place::kUnits:
        element_ = report_.ams.units.Add(kMostUnits);
        break;
      case Place::kTrays:
        element_ = static_cast<ReportList<BambuTray>*>(top.target)->Add(kMostTrays);
        break;
      case Place::kHms:
        element_ = report_.hms.Add(kMostWarnings);
        break;
      case Place::kExtruders:
        element_ = report_.extruders.Add(kMostExtruders);
        break;
      case Place::kMapping: {
        MappingEntry* entry = static_cast<ReportList<MappingEntry>*>(top.target)->Add(kMostMappingEntries);
        element_ = entry;
        if (entry != nullptr) {
          slot_ = Slot::kScalar;
          scalar_ = &entry->value;
        }
        return;
      }
      default:
        return;
    }
  }

  bool InList() const {
    if (stack_.empty()) return false;
    const Place p = stack_.back().place;
    return p == Place::kUnits || p == Place::kTrays || p == Place::kHms || p == Place::kMapping ||
           p == Place::kExtruders;
  }

  // A number (d), a text (s) or anything else (neither).
  void Scalar(const double* d, const std::string* s) {
    if (stack_.empty()) return;
    if (InList()) NextElement();
    switch (slot_) {
      case Slot::kScalar:
        scalar_->Set(d, s);
        break;
      case Slot::kPrint:
        report_.Clear();
        print_ = false;
        break;
      case Slot::kAms:
        OtherAms();
        break;
      case Slot::kUnits:
        report_.ams.units.SetOther();
        break;
      case Slot::kTrays:
        Trays()->SetOther();
        break;
      case Slot::kHms:
        report_.hms.SetOther();
        break;
      case Slot::kMapping:
        list_->SetOther();
        break;
      case Slot::kExtruders:
        report_.extruders.SetOther();
        break;
      case Slot::kDevice:
      case Slot::kExtruder:
      case Slot::kIgnore:
        break;
    }
    slot_ = Slot::kIgnore;
    element_ = nullptr;
  }

  bool Open(bool object) {
    if (stack_.empty()) {
      if (!object) return SkipNow();
      stack_.push_back({Place::kRoot, nullptr});
      return true;
    }
    if (InList()) NextElement();
    const Slot slot = slot_;
    slot_ = Slot::kIgnore;
    switch (slot) {
      case Slot::kScalar:
        scalar_->SetOther();
        return SkipNow();
      case Slot::kPrint:
        report_.Clear();
        print_ = object;
        if (!object) return SkipNow();
        stack_.push_back({Place::kPrint, nullptr});
        return true;
      case Slot::kAms:
        if (!object) {
          OtherAms();
          return SkipNow();
        }
        report_.ams.kind = BambuAms::Kind::kObject;
        report_.ams.tray_exist_bits.Clear();
        report_.ams.tray_now.Clear();
        report_.ams.units.Clear();
        stack_.push_back({Place::kAms, nullptr});
        return true;
      case Slot::kUnits:
        return List(object, report_.ams.units, Place::kUnits);
      case Slot::kTrays:
        return List(object, *Trays(), Place::kTrays);
      case Slot::kHms:
        return List(object, report_.hms, Place::kHms);
      case Slot::kMapping:
        return List(object, *list_, Place::kMapping);
      case Slot::kDevice:
      case Slot::kExtruder:
        if (!object) return SkipNow();
        stack_.push_back({slot == Slot::kDevice ? Place::kDevice : Place::kExtruder, nullptr});
        return true;
      case Slot::kExtruders:
        return List(object, report_.extruders, Place::kExtruders);
      case Slot::kIgnore:
        break;
    }
    // An element of a list of objects, or something skipped.
    if (element_ != nullptr && object) {
      switch (stack_.back().place) {
        case Place::kUnits: {
          auto* unit = static_cast<BambuUnit*>(element_);
          unit->object = true;
          stack_.push_back({Place::kUnit, unit});
          element_ = nullptr;
          return true;
        }
        case Place::kTrays:
          stack_.push_back({Place::kTray, element_});
          element_ = nullptr;
          return true;
        case Place::kHms:
          stack_.push_back({Place::kHmsEntry, element_});
          element_ = nullptr;
          return true;
        case Place::kExtruders:
          stack_.push_back({Place::kExtruderEntry, element_});
          element_ = nullptr;
          return true;
        default:
          break;
      }
    }
    element_ = nullptr;
    return SkipNow();
  }

  template <typename T>
  bool List(bool object, ReportList<T>& target, Place place) {
    if (object) {
      target.SetOther();
      return SkipNow();
    }
    target.StartList();
    stack_.push_back({place, &target});
    return true;
  }

  void Close() {
    stack_.pop_back();
    element_ = nullptr;
  }

  bool SkipNow() {
    element_ = nullptr;
    return Skip();
  }

  void OtherAms() {
    report_.ams.kind = BambuAms::Kind::kOther;
    report_.ams.tray_exist_bits.Clear();
    report_.ams.tray_now.Clear();
    report_.ams.units.Clear();
  }

  // The tray list of the unit being read.
  ReportList<BambuTray>* Trays() { return &static_cast<BambuUnit*>(stack_.back().target)->trays; }

  BambuState& report_;
  // Deep enough for every place the reader knows; deeper is skipped.
  boost::container::static_vector<Frame, 8> stack_;
  Slot slot_ = Slot::kIgnore;
  ReportScalar* scalar_ = nullptr;            // for Slot::kScalar
  ReportList<MappingEntry>* list_ = nullptr;  // for Slot::kMapping
  void* element_ = nullptr;                   // the list element being read
  bool print_ = false;
};

}  // namespace

bool ReadReport(std::string_view payload, BambuState& report) {
  report.Clear();
  ReportReader reader(report);
  return ReadJson(payload, reader) && reader.Found();
}

}  // namespace vigla
