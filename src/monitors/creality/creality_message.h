#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // "cfsConnect": 1 while a CFS (Creality's filament system) is attached.
  ReportScalar cfs_connect;
  // What the printer calls its current job ("printId", "printStartTime",
  // Unix seconds), where its firmware sends them.
  ReportScalar print_id;
  ReportScalar print_start_time;

  void Clear();
  // Takes each member the other has; the others keep their value.
  void MergeFrom(const CrealityState& other);
};

// A file's figure as the printer's history gives it ("filename" ->
// "usagematerial", millimetres).
using FileFigures = std::map<std::string, double, std::less<>>;

// A file's slicer figures as the file list gives them: the grams of each of
// its filaments ("filamentWeight", "18.90, 0.71, 3.46") and the CFS slots
// they were matched to ("match", "T1A=T1D T1B=  T1C=T1B ").
struct FileFilaments {
  std::vector<double> grams;
  std::string match;

  double Total() const;
  bool operator==(const FileFilaments&) const = default;
};
using FileList = std::map<std::string, FileFilaments, std::less<>>;

// A file list names at most this many filaments per file (four CFS of four
// slots) and a match text of at most this many bytes.
inline constexpr size_t kMostFileFilaments = 16;
inline constexpr size_t kMostMatchBytes = 256;

// The CFS slot ("T1A" to "T4D") the file's match text gives the slicer's
// filament (from 1: T1A, T1B, T1C, T1D, T2A, ...); empty when unassigned.
std::string MatchedSlot(std::string_view match, int64_t index);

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
  std::optional<FileList> file_list;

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
