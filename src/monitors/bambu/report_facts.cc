#include "monitors/bambu/report_facts.h"

#include <algorithm>

namespace vigla {

std::string GcodeState(const BambuState& state) {
  std::string g(state.gcode_state.text());
  std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return g;
}

ReportFacts ReadReportFacts(const BambuState& state) {
  ReportFacts f;
  f.gstate = GcodeState(state);
  f.subtask = state.subtask_name.text();
  f.gcode_file = state.gcode_file.text();
  const std::string_view task = state.task_id.text();
  f.local = task.empty() || task == "0";
  f.task_id = f.local ? f.subtask : std::string(task);
  if (!f.subtask.empty() || !f.gcode_file.empty()) {
    f.job_key.append(task).append("|").append(f.subtask).append("|").append(f.gcode_file);
  }
  return f;
}

}  // namespace vigla
