#include "monitors/bambu/report_facts.h"

#include <gtest/gtest.h>

#include "monitors/bambu/ams.h"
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
  for (const char* read : {"gcode_file", "gcode_state", "hms", "mapping", "mc_percent", "mc_remaining_time",
                           "print_error", "stg_cur", "subtask_name", "task_id"}) {
    ASSERT_TRUE(kept.contains(read)) << read;
    EXPECT_EQ(kept.at(read), full.at(read)) << read;
  }
  for (const char* unread : {"lights_report", "nozzle_temper", "ipcam", "net", "vt_tray", "upgrade_state"}) {
    EXPECT_TRUE(full.contains(unread)) << unread;
    EXPECT_FALSE(kept.contains(unread)) << unread;
  }
  EXPECT_EQ(ReadReportFacts(kept).job_key, ReadReportFacts(full).job_key);
  // Of the AMS, what slots, tags and labels are read from.
  const JsonObject& ams = *ObjectMember(kept, "ams");
  const JsonObject& full_ams = *ObjectMember(full, "ams");
  EXPECT_EQ(existSlots(ams), existSlots(full_ams));
  EXPECT_EQ(taggedSlots(ams), taggedSlots(full_ams));
  for (const char* slot : {"0", "7", "11", "512"}) EXPECT_EQ(slotLabel(slot, ams), slotLabel(slot, full_ams)) << slot;
  EXPECT_EQ(ToJson(ArrayMember(ams, "ams")->back().as_object().at("tray").as_array().at(0)).value(),
            R"({"id":"0","tray_uuid":"3912400D8BFC4A4D9578E9E643162E10"})");
  EXPECT_LT(ObjectBytes(kept), ObjectBytes(full) / 4);
}

TEST(ReportFactsTest, NothingUnreadStaysAtAnyDepth) {
  JsonObject report = ParseJson(R"({"ams":{"tray_exist_bits":"f","extra":{"a":1},"ams":[
        {"id":"0","humidity":"5","tray":[{"id":"0","tray_uuid":"AB","tray_color":"FF0000FF","more":[1,2]},
                                         "text",{"id":{"nested":1}}]},
        7,{"id":[1,2],"tray":{"id":"0"}}]},
      "hms":[{"attr":1,"code":2,"note":"x"},[3]],"mapping":[1,"2",{"x":1},[4]],
      "subtask_name":{"a":"b"},"mc_percent":50,"fan_gear":15})")
                          .value()
                          .as_object();
  DropUnreadMembers(report);
  EXPECT_EQ(ToJson(report).value(),
            R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_uuid":"AB"},null,{"id":null}]},null,)"
            R"({"id":null,"tray":null}],"tray_exist_bits":"f"},"hms":[{"attr":1,"code":2},null],)"
            R"("mapping":[1,"2",null,null],"mc_percent":50,"subtask_name":null})");
  // Lists are cut where no real printer goes.
  JsonObject long_lists{{"hms", JsonArray(1000, JsonObject{{"attr", 1}, {"code", 2}})},
                        {"mapping", JsonArray(1000, JsonValue(3))},
                        {"ams", JsonObject{{"ams", JsonArray(1000, JsonObject{{"id", "0"}, {"tray", JsonArray(1000, JsonObject{})}})}}}};
  DropUnreadMembers(long_lists);
  EXPECT_LE(ArrayMember(long_lists, "hms")->size(), 64u);
  EXPECT_LE(ArrayMember(long_lists, "mapping")->size(), 64u);
  const JsonArray& units = *ArrayMember(*ObjectMember(long_lists, "ams"), "ams");
  EXPECT_LE(units.size(), 32u);
  EXPECT_LE(ArrayMember(units[0].as_object(), "tray")->size(), 16u);
}

}  // namespace
}  // namespace vigla
