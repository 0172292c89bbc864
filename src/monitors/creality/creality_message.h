#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "monitors/report_scalar.h"

namespace vigla {

// The state members of a Creality printer's messages that the agent reads.
// ("deviceState" and "hostname" are state members too, but nothing reads
// them.)
struct CrealityState {
  ReportScalar print_file_name;
  ReportScalar print_progress;
  ReportScalar print_job_time;
  ReportScalar print_left_time;
  ReportScalar state;
  ReportScalar used_material_length;
  ReportScalar material_status;
  // The "errcode" of an "err" object, and anything else in place of either
  // (then the code reads as 0).
  ReportScalar err;
  // Shown on the panel only: a message of nothing but these does not count
  // as one that mentions the state.
  ReportScalar nozzle_temp;
  ReportScalar bed_temp0;
  ReportScalar layer;
  ReportScalar total_layer;

  void Clear();
  // Takes each member the other has; the others keep their value.
  void MergeFrom(const CrealityState& other);
};

// A file's figure as the printer's history ("filename" -> "usagematerial",
// millimetres) or file list ("name" -> "filamentWeight", grams) gives it.
using FileFigures = std::map<std::string, double, std::less<>>;

// What one message of a Creality printer says, read straight from its text
// without building a document.
struct CrealityMessage {
  bool heart_beat = false;      // "ModeCode" is the text "heart_beat"
  bool mentions_state = false;  // a state member stands at the top or in "params"
  CrealityState top;            // state members at the top level
  CrealityState params;         // state members in a "params" object; these win
  // The answers to "reqHistory" and "reqGcodeFile", when the message is one:
  // the figures of the first files listed (see ReadCrealityMessage).
  std::optional<FileFigures> history;
  std::optional<FileFigures> file_list;

  void Clear();
};

// Reads one text message; false when it is not a JSON object (also when
// nested deeper than kMaxJsonDepth). Bytes that are not UTF-8 inside texts
// read as U+FFFD. Of a history or file list, files whose figure is above 0
// and whose name has 1 to most_name_bytes bytes count, a later entry for a
// name replacing an earlier one, until most_files names are known.
// `message` is cleared first; its buffers serve the next.
bool ReadCrealityMessage(std::string_view text, CrealityMessage& message, size_t most_files, size_t most_name_bytes);

}  // namespace vigla
