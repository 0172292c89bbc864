#include "monitors/bambu/report_facts.h"

#include <gtest/gtest.h>

#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

TEST(ReportFactsTest, TaskIdAndJobKey) {
  struct Case {
    const char* state;
    const char* gstate;
    const char* task_id;
    const char* job_key;
  } cases[] = {
      // A LAN print: no task id, the subtask name stands in; the key keeps "0".
      {R"({"gcode_state":"running","task_id":"0","subtask_name":"Benchy","gcode_file":"Benchy.gcode.3mf"})",
       "RUNNING", "Benchy", "0|Benchy|Benchy.gcode.3mf"},
      {R"({"gcode_state":"FINISH","task_id":"702383065","subtask_name":"Hose","gcode_file":"/data/Metadata/plate_1.gcode"})",
       "FINISH", "702383065", "702383065|Hose|/data/Metadata/plate_1.gcode"},
      {R"({"task_id":"","subtask_name":"","gcode_file":"x.gcode"})", "", "", "||x.gcode"},
      // Nothing names a job: no key.
      {R"({"gcode_state":"IDLE","task_id":"123","subtask_name":"","gcode_file":""})", "IDLE", "123", ""},
      // Members of other kinds count as empty.
      {R"({"gcode_state":7,"task_id":123,"subtask_name":"Vase","gcode_file":null})", "", "Vase", "|Vase|"},
  };
  for (const Case& c : cases) {
    ReportFacts f = ReadReportFacts(ParseJson(c.state).value().as_object());
    EXPECT_EQ(f.gstate, c.gstate) << c.state;
    EXPECT_EQ(f.task_id, c.task_id) << c.state;
    EXPECT_EQ(f.job_key, c.job_key) << c.state;
  }
}

TEST(ReportFactsTest, AFullReportKeepsWhatDetectionReadsAsItCame) {
  const JsonObject full = sim::LoadReport("bambu_x1c_pushall_finish_4ams_mapping.json");
  JsonObject kept = full;
  DropUnreadMembers(kept);
  for (const char* read : {"ams", "gcode_file", "gcode_state", "hms", "mapping", "mc_percent", "mc_remaining_time",
                           "stg_cur", "subtask_name", "task_id"}) {
    ASSERT_TRUE(kept.contains(read)) << read;
    EXPECT_EQ(kept.at(read), full.at(read)) << read;
  }
  for (const char* unread : {"lights_report", "nozzle_temper", "ipcam", "net", "vt_tray", "upgrade_state"}) {
    EXPECT_TRUE(full.contains(unread)) << unread;
    EXPECT_FALSE(kept.contains(unread)) << unread;
  }
  EXPECT_EQ(ReadReportFacts(kept).job_key, ReadReportFacts(full).job_key);
}

}  // namespace
}  // namespace vigla
