#include "monitors/creality/creality_message.h"

#include <nlohmann/json.hpp>
#include <boost/container/static_vector.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace vigla {
namespace {

using json = nlohmann::json;

// Where the reader is.
enum class Place { kRoot, kParams, kErr, kFiles, kEntry };

// nlohmann's SAX events, turned into the message's members as they come;
// whatever the agent does not read is skipped without being kept.
class MessageHandler {
 public:
  MessageHandler(CrealityMessage& message, size_t most_files, size_t most_name_bytes)
      : message_(message), most_files_(most_files), most_name_bytes_(most_name_bytes) {}

  bool null() { return scalar(nullptr, nullptr); }
  bool boolean(bool) { return scalar(nullptr, nullptr); }
  bool number_integer(json::number_integer_t i) {
    const double d = static_cast<double>(i);
    return scalar(&d, nullptr);
  }
  bool number_unsigned(json::number_unsigned_t u) {
    const double d = static_cast<double>(u);
    return scalar(&d, nullptr);
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return scalar(&d, nullptr); }
  bool string(json::string_t& s) { return scalar(nullptr, &s); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (skip_ == 0) aim(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool object() const { return object_; }
  bool mentionsState() const { return top_mentions_ || params_mentions_; }

 private:
  // What the value after a member name is to the reader.
  enum class Slot { kIgnore, kScalar, kModeCode, kErr, kParams, kHistory, kFileList };

  void aim(std::string_view name) {
    slot_ = Slot::kIgnore;
    switch (stack_.back()) {
      case Place::kRoot:
        if (name == "ModeCode") slot_ = Slot::kModeCode;
        if (name == "params") slot_ = Slot::kParams;
        if (name == "historyList") slot_ = Slot::kHistory;
        if (name == "retGcodeFileInfo2") slot_ = Slot::kFileList;
        stateMember(message_.top, name);
        return;
      case Place::kParams:
        stateMember(message_.params, name);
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
        }
        return;
      case Place::kFiles:
        return;
    }
  }

  void stateMember(CrealityState& state, std::string_view name) {
    struct Member {
      std::string_view name;
      ReportScalar CrealityState::*member;
    };
    static constexpr Member kMembers[] = {
        {"printFileName", &CrealityState::printFileName},   {"printProgress", &CrealityState::printProgress},
        {"printJobTime", &CrealityState::printJobTime},     {"printLeftTime", &CrealityState::printLeftTime},
        {"state", &CrealityState::state},                   {"usedMaterialLength", &CrealityState::usedMaterialLength},
        {"materialStatus", &CrealityState::materialStatus},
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
  }

  // A number (d), a text (s) or anything else (neither).
  bool scalar(const double* d, const std::string* s) {
    if (skip_ > 0 || stack_.empty()) return true;
    const Slot slot = slot_;
    slot_ = Slot::kIgnore;
    switch (slot) {
      case Slot::kScalar:
        if (d != nullptr) {
          scalar_->SetNumber(*d);
        } else if (s != nullptr) {
          scalar_->SetText(*s);
        } else {
          scalar_->SetOther();
        }
        break;
      case Slot::kModeCode:
        message_.heart_beat = s != nullptr && *s == "heart_beat";
        break;
      case Slot::kErr:
        err_->SetOther();
        break;
      case Slot::kParams:
        dropParams();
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
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kMaxJsonDepth) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      object_ = object;
      if (!object) return skipNow();
      stack_.push_back(Place::kRoot);
      return true;
    }
    const Slot slot = slot_;
    slot_ = Slot::kIgnore;
    switch (slot) {
      case Slot::kScalar:
        scalar_->SetOther();
        return skipNow();
      case Slot::kModeCode:
        message_.heart_beat = false;
        return skipNow();
      case Slot::kErr:
        err_->SetOther();
        if (!object) return skipNow();
        stack_.push_back(Place::kErr);
        return true;
      case Slot::kParams:
        dropParams();
        if (!object) return skipNow();
        stack_.push_back(Place::kParams);
        return true;
      case Slot::kHistory:
        return files(object, message_.history, "filename", "usagematerial");
      case Slot::kFileList:
        return files(object, message_.file_list, "name", "filamentWeight");
      case Slot::kIgnore:
        break;
    }
    if (object && stack_.back() == Place::kFiles) {
      entry_name_.Clear();
      entry_figure_.Clear();
      stack_.push_back(Place::kEntry);
      return true;
    }
    return skipNow();
  }

  // A later "params" replaces an earlier one.
  void dropParams() {
    message_.params.Clear();
    params_mentions_ = false;
  }

  bool files(bool object, std::optional<FileFigures>& target, std::string_view name_key,
             std::string_view figure_key) {
    if (object) {
      target.reset();
      return skipNow();
    }
    target.emplace();
    files_ = &*target;
    name_key_ = name_key;
    figure_key_ = figure_key;
    stack_.push_back(Place::kFiles);
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (stack_.back() == Place::kEntry) takeEntry();
    stack_.pop_back();
    return true;
  }

  // Each answer holds the printer's whole list, kept within its bounds.
  void takeEntry() {
    if (files_->size() == most_files_) return;
    const double figure = entry_figure_.num().value;
    const std::string_view name = entry_name_.text();
    if (figure > 0 && !name.empty() && name.size() <= most_name_bytes_) {
      files_->insert_or_assign(std::string(name), figure);
    }
  }

  bool skipNow() {
    skip_ = 1;
    return true;
  }

  CrealityMessage& message_;
  const size_t most_files_;
  const size_t most_name_bytes_;
  // Deep enough for every place the reader knows; deeper is skipped.
  boost::container::static_vector<Place, 8> stack_;
  int depth_ = 0;
  int skip_ = 0;  // depth inside something skipped
  Slot slot_ = Slot::kIgnore;
  ReportScalar* scalar_ = nullptr;
  ReportScalar* err_ = nullptr;
  bool top_mentions_ = false;
  bool params_mentions_ = false;
  FileFigures* files_ = nullptr;
  std::string_view name_key_;
  std::string_view figure_key_;
  ReportScalar entry_name_;
  ReportScalar entry_figure_;
  bool object_ = false;
};

}  // namespace

void CrealityState::Clear() {
  for (ReportScalar* s : {&printFileName, &printProgress, &printJobTime, &printLeftTime, &state, &usedMaterialLength,
                          &materialStatus, &err}) {
    s->Clear();
  }
}

void CrealityState::MergeFrom(const CrealityState& other) {
  printFileName.MergeFrom(other.printFileName);
  printProgress.MergeFrom(other.printProgress);
  printJobTime.MergeFrom(other.printJobTime);
  printLeftTime.MergeFrom(other.printLeftTime);
  state.MergeFrom(other.state);
  usedMaterialLength.MergeFrom(other.usedMaterialLength);
  materialStatus.MergeFrom(other.materialStatus);
  err.MergeFrom(other.err);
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
  // Most messages are valid already; only the others pay for a copy.
  std::string repaired;
  if (!IsValidUtf8(text)) repaired = ToValidUtf8(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  MessageHandler handler(message, most_files, most_name_bytes);
  if (!json::sax_parse(valid, &handler, json::input_format_t::json, true) || !handler.object()) return false;
  message.mentions_state = handler.mentionsState();
  return true;
}

}  // namespace vigla
