#include "monitors/bambu/report_facts.h"

#include <algorithm>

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
  f.task_id = task.empty() || task == "0" ? f.subtask : task;
  if (!f.subtask.empty() || !f.gcode_file.empty()) f.job_key = task + "|" + f.subtask + "|" + f.gcode_file;
  return f;
}

}  // namespace vigla
