#include "monitors/creality/creality_message.h"

#include <fmt/format.h>
#include <boost/container/static_vector.hpp>
#include <cmath>
#include <string>

#include "base/num.h"
#include "monitors/json_reader.h"

namespace vigla {
namespace {

// Where the reader is.
enum class Place { kRoot, kParams, kErr, kFiles, kEntry };

// The message's members as they come; whatever the agent does not read is
// skipped, however deep, without being kept.
class MessageReader : public JsonEvents<MessageReader> {
 public:
  MessageReader(CrealityMessage& message, size_t most_files, size_t most_name_bytes)
      : message_(message), most_files_(most_files), most_name_bytes_(most_name_bytes) {}

  bool Object() const { return object_; }
  bool MentionsState() const { return top_mentions_ || params_mentions_; }

 private:
  friend class JsonEvents<MessageReader>;

  // What the value after a member name is to the reader.
  enum class Slot { kIgnore, kScalar, kModeCode, kErr, kParams, kHistory, kFileList };

  void Aim(std::string_view name) {
    slot_ = Slot::kIgnore;
    switch (stack_.back()) {
      case Place::kRoot:
        if (name == "ModeCode") slot_ = Slot::kModeCode;
        if (name == "params") slot_ = Slot::kParams;
        if (name == "historyList") slot_ = Slot::kHistory;
        if (name == "retGcodeFileInfo2") slot_ = Slot::kFileList;
        StateMember(message_.top, name);
        return;
      case Place::kParams:
        StateMember(message_.params, name);
        return;
      case Place::kErr:
        if (name == "errcode") {
          slot_ = Slot::kScalar;
          scalar_ = err_;
        }
        return;
      case Place::kEntry:
        if (name == name_key_) {
          slot_ = Slot::kScalar;
          scalar_ = &entry_name_;
        } else if (name == figure_key_) {
          slot_ = Slot::kScalar;
          scalar_ = &entry_figure_;
        } else if (list_ != nullptr && name == "match") {
          slot_ = Slot::kScalar;
          scalar_ = &entry_match_;
        }
        return;
      case Place::kFiles:
        return;
    }
  }

  void StateMember(CrealityState& state, std::string_view name) {
    struct Member {
      std::string_view name;
      ReportScalar CrealityState::*member;
    };
    static constexpr Member kMembers[] = {
        {"printFileName", &CrealityState::print_file_name},
        {"printProgress", &CrealityState::print_progress},
        {"printJobTime", &CrealityState::print_job_time},
        {"printLeftTime", &CrealityState::print_left_time},
        {"state", &CrealityState::state},
        {"usedMaterialLength", &CrealityState::used_material_length},
        {"materialStatus", &CrealityState::material_status},
    };
    bool& mentioned = &state == &message_.top ? top_mentions_ : params_mentions_;
    if (name == "deviceState" || name == "hostname") {
      mentioned = true;
      return;
    }
    if (name == "err") {
      mentioned = true;
      slot_ = Slot::kErr;
      err_ = &state.err;
      return;
    }
    for (const Member& m : kMembers) {
      if (name == m.name) {
        mentioned = true;
        slot_ = Slot::kScalar;
        scalar_ = &(state.*m.member);
        return;
      }
    }
    static constexpr Member kPanelMembers[] = {
        {"nozzleTemp", &CrealityState::nozzle_temp},
        {"bedTemp0", &CrealityState::bed_temp0},
        {"layer", &CrealityState::layer},
        {"TotalLayer", &CrealityState::total_layer},
        {"cfsConnect", &CrealityState::cfs_connect},
        {"printId", &CrealityState::print_id},
        {"printStartTime", &CrealityState::print_start_time},
    };
    for (const Member& m : kPanelMembers) {
      if (name == m.name) {
        slot_ = Slot::kScalar;
        scalar_ = &(state.*m.member);
        return;
      }
    }
  }

  // A number (d), a text (s) or anything else (neither).
  void Scalar(const double* d, const std::string* s) {
    if (stack_.empty()) return;
    const Slot slot = slot_;
    slot_ = Slot::kIgnore;
    switch (slot) {
      case Slot::kScalar:
        scalar_->Set(d, s);
        break;
      case Slot::kModeCode:
        message_.heart_beat = s != nullptr && *s == "heart_beat";
        break;
      case Slot::kErr:
        err_->SetOther();
        break;
      case Slot::kParams:
        DropParams();
        break;
      case Slot::kHistory:
        message_.history.reset();
        break;
      case Slot::kFileList:
        message_.file_list.reset();
        break;
      case Slot::kIgnore:
        break;
    }
  }

  bool Open(bool object) {
    if (stack_.empty()) {
      object_ = object;
      if (!object) return Skip();
      stack_.push_back(Place::kRoot);
      return true;
    }
    const Slot slot = slot_;
    slot_ = Slot::kIgnore;
    switch (slot) {
      case Slot::kScalar:
        scalar_->SetOther();
        return Skip();
      case Slot::kModeCode:
        message_.heart_beat = false;
        return Skip();
      case Slot::kErr:
        err_->SetOther();
        if (!object) return Skip();
        stack_.push_back(Place::kErr);
        return true;
      case Slot::kParams:
        DropParams();
        if (!object) return Skip();
        stack_.push_back(Place::kParams);
        return true;
      case Slot::kHistory:
        list_ = nullptr;
        return Files(object, message_.history, files_, "filename", "usagematerial");
      case Slot::kFileList:
        files_ = nullptr;
        return Files(object, message_.file_list, list_, "name", "filamentWeight");
      case Slot::kIgnore:
        break;
    }
    if (object && stack_.back() == Place::kFiles) {
      entry_name_.Clear();
      entry_figure_.Clear();
      entry_match_.Clear();
      stack_.push_back(Place::kEntry);
      return true;
    }
    return Skip();
  }

  // A later "params" replaces an earlier one.
  void DropParams() {
    message_.params.Clear();
    params_mentions_ = false;
  }

  template <typename Map>
  bool Files(bool object, std::optional<Map>& target, Map*& files, std::string_view name_key,
             std::string_view figure_key) {
    if (object) {
      target.reset();
      return Skip();
    }
    target.emplace();
    files = &*target;
    name_key_ = name_key;
    figure_key_ = figure_key;
    stack_.push_back(Place::kFiles);
    return true;
  }

  void Close() {
    if (stack_.back() == Place::kEntry) TakeEntry();
    stack_.pop_back();
  }

  // Each answer holds the printer's whole list, kept within its bounds.
  void TakeEntry() {
    const std::string_view name = entry_name_.Text();
    if (name.empty() || name.size() > most_name_bytes_) return;
    if (files_ != nullptr) {
      const double figure = entry_figure_.Num().value;
      if (files_->size() < most_files_ && figure > 0) files_->insert_or_assign(std::string(name), figure);
      return;
    }
    if (list_->size() == most_files_) return;
    std::optional<FileFilaments> filaments = ReadFilaments();
    if (filaments && filaments->Total() > 0) list_->insert_or_assign(std::string(name), std::move(*filaments));
  }

  // The entry's grams, one figure or a list split at ",", and its match
  // text; none when a figure is not a finite number of at least 0.
  std::optional<FileFilaments> ReadFilaments() const {
    FileFilaments out;
    if (entry_figure_.GetKind() == ReportScalar::Kind::kNumber) {
      out.grams.push_back(entry_figure_.Num().value);
    } else {
      std::string_view text = entry_figure_.Text();
      for (;;) {
        const size_t comma = text.find(',');
        const Number n = ParseDecimal(TrimSpace(text.substr(0, comma)));
        if (!n.ok || out.grams.size() == kMostFileFilaments) return std::nullopt;
        out.grams.push_back(n.value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
    }
    for (double g : out.grams) {
      if (!std::isfinite(g) || g < 0) return std::nullopt;
    }
    const std::string_view match = entry_match_.Text();
    if (match.size() <= kMostMatchBytes) out.match.assign(match);
    return out;
  }

  CrealityMessage& message_;
  const size_t most_files_;
  const size_t most_name_bytes_;
  // Deep enough for every place the reader knows; deeper is skipped.
  boost::container::static_vector<Place, 8> stack_;
  Slot slot_ = Slot::kIgnore;
  ReportScalar* scalar_ = nullptr;
  ReportScalar* err_ = nullptr;
  bool top_mentions_ = false;
  bool params_mentions_ = false;
  FileFigures* files_ = nullptr;  // the history being read
  FileList* list_ = nullptr;      // or the file list
  std::string_view name_key_;
  std::string_view figure_key_;
  ReportScalar entry_name_;
  ReportScalar entry_figure_;
  ReportScalar entry_match_;
  bool object_ = false;
};

}  // namespace

void CrealityState::Clear() {
  for (ReportScalar* s : {&print_file_name, &print_progress, &print_job_time, &print_left_time, &state,
                          &used_material_length, &material_status, &err, &nozzle_temp, &bed_temp0, &layer, &total_layer,
                          &cfs_connect, &print_id, &print_start_time}) {
    s->Clear();
  }
}

void CrealityState::MergeFrom(const CrealityState& other) {
  print_file_name.MergeFrom(other.print_file_name);
  print_progress.MergeFrom(other.print_progress);
  print_job_time.MergeFrom(other.print_job_time);
  print_left_time.MergeFrom(other.print_left_time);
  state.MergeFrom(other.state);
  used_material_length.MergeFrom(other.used_material_length);
  material_status.MergeFrom(other.material_status);
  err.MergeFrom(other.err);
  nozzle_temp.MergeFrom(other.nozzle_temp);
  bed_temp0.MergeFrom(other.bed_temp0);
  layer.MergeFrom(other.layer);
  total_layer.MergeFrom(other.total_layer);
  cfs_connect.MergeFrom(other.cfs_connect);
  print_id.MergeFrom(other.print_id);
  print_start_time.MergeFrom(other.print_start_time);
}

double FileFilaments::Total() const {
  double sum = 0;
  for (double g : grams) sum += g;
  return sum;
}

std::string MatchedSlot(std::string_view match, int64_t index) {
  if (index < 1 || index > static_cast<int64_t>(kMostFileFilaments)) return "";
  const std::string key = fmt::format("T{}{}", (index - 1) / 4 + 1, static_cast<char>('A' + (index - 1) % 4));
  // Pairs "T1A=T1D" apart by spaces; an unassigned filament has nothing
  // after its "=".
  for (size_t at = 0; (at = match.find(key + "=", at)) != std::string_view::npos; at += key.size()) {
    if (at > 0 && match[at - 1] != ' ') continue;
    std::string_view value = match.substr(at + key.size() + 1);
    value = value.substr(0, value.find(' '));
    if (value.size() == 3 && value[0] == 'T' && value[1] >= '1' && value[1] <= '4' && value[2] >= 'A' &&
        value[2] <= 'D') {
      return std::string(value);
    }
    return "";
  }
  return "";
}

void CrealityMessage::Clear() {
  heart_beat = false;
  mentions_state = false;
  top.Clear();
  params.Clear();
  history.reset();
  file_list.reset();
}

bool ReadCrealityMessage(std::string_view text, CrealityMessage& message, size_t most_files, size_t most_name_bytes) {
  message.Clear();
  MessageReader reader(message, most_files, most_name_bytes);
  if (!ReadJson(text, reader) || !reader.Object()) return false;
  message.mentions_state = reader.MentionsState();
  return true;
}

}  // namespace vigla
