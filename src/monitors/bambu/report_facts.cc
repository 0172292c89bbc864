#include "monitors/bambu/report_facts.h"

#include <algorithm>
#include <array>
#include <string_view>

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
  f.local = task.empty() || task == "0";
  f.task_id = f.local ? f.subtask : task;
  if (!f.subtask.empty() || !f.gcode_file.empty()) f.job_key = task + "|" + f.subtask + "|" + f.gcode_file;
  return f;
}

void DropUnreadMembers(JsonObject& print) {
  // Everything detection, the job object and the summary read.
  static constexpr std::array<std::string_view, 12> kRead = {
      "ams",        "ams_mapping",       "gcode_file",  "gcode_state", "hms",          "mapping",
      "mc_percent", "mc_remaining_time", "print_error", "stg_cur",     "subtask_name", "task_id",
  };
  std::erase_if(print, [](const auto& member) {
    return std::find(kRead.begin(), kRead.end(), member.first) == kRead.end();
  });
}

}  // namespace vigla
