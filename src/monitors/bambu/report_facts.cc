/*
 * Turns a printer's merged state into upper-case state text and job identifiers, writing into the
 * caller's strings so that repeated reports can reuse their buffers.
 */
#include "monitors/bambu/report_facts.h"

#include <algorithm>

namespace vigla {

namespace {

// Changes only a to z; the bytes of other UTF-8 letters pass through unchanged.
void UpperCase(std::string_view text, std::string& out) {
  out.assign(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
}

}  // namespace

std::string GcodeState(const BambuState& state) {
  std::string g;
  UpperCase(state.gcode_state.Text(), g);
  return g;
}

void ReadReportFacts(const BambuState& state, ReportFacts& f) {
  UpperCase(state.gcode_state.Text(), f.gstate);
  f.subtask.assign(state.subtask_name.Text());
  f.gcode_file.assign(state.gcode_file.Text());
  const std::string_view task = state.task_id.Text();
  f.local = task.empty() || task == "0";
  // Needs f.subtask filled first: task "0" with subtask "Benchy" gives "Benchy".
  f.task_id.assign(f.local ? std::string_view(f.subtask) : task);
  f.job_key.clear();
  if (!f.subtask.empty() || !f.gcode_file.empty()) {
    f.job_key.append(task).append("|").append(f.subtask).append("|").append(f.gcode_file);
  }
}

}  // namespace vigla
