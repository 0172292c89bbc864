/*
 * Checks what StateOf keeps of a report and what ReadReportFacts derives from it. Small
 * hand-written states cover the job identifiers, a full report is compared with its own JSON
 * member by member, and a deliberately odd one shows how values of the wrong kind and overlong
 * lists end up. The common rule is that an unexpected value reads as empty or as "other" and never
 * makes the reading fail.
 */
#include "monitors/bambu/report_facts.h"

#include <gtest/gtest.h>

#include "base/num.h"
#include "monitors/bambu/state_of.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

// The subtask name replaces a missing task id only in task_id; job_key keeps the id as it was
// stored. That is why the first row expects "Benchy" for one and a leading "0|" in the other, and
// why an empty id leaves a leading "|".
TEST(ReportFactsTest, TaskIdAndJobKey) {
  struct Case {
    const char* state;
    const char* gstate;
    const char* task_id;
    const char* job_key;
  } cases[] = {
      // A LAN print: no task id, the subtask name stands in; the key keeps "0".
      {R"({"gcode_state":"running","task_id":"0","subtask_name":"Benchy","gcode_file":"Benchy.gcode.3mf"})", "RUNNING",
       "Benchy", "0|Benchy|Benchy.gcode.3mf"},
      {R"({"gcode_state":"FINISH","task_id":"702383065","subtask_name":"Hose","gcode_file":"/data/Metadata/plate_1.gcode"})",
       "FINISH", "702383065", "702383065|Hose|/data/Metadata/plate_1.gcode"},
      {R"({"task_id":"","subtask_name":"","gcode_file":"x.gcode"})", "", "", "||x.gcode"},
      // Nothing names a job: no key.
      {R"({"gcode_state":"IDLE","task_id":"123","subtask_name":"","gcode_file":""})", "IDLE", "123", ""},
      // Members of other kinds count as empty.
      {R"({"gcode_state":7,"task_id":123,"subtask_name":"Vase","gcode_file":null})", "", "Vase", "|Vase|"},
  };
  for (const Case& c : cases) {
    // New for each row, so no text left from the row before can make a check pass.
    ReportFacts f;
    ReadReportFacts(StateOf(c.state), f);
    EXPECT_EQ(f.gstate, c.gstate) << c.state;
    EXPECT_EQ(f.task_id, c.task_id) << c.state;
    EXPECT_EQ(f.job_key, c.job_key) << c.state;
  }
}

TEST(ReportFactsTest, AFullReportKeepsWhatDetectionReadsAsItCame) {
  // Most expected values are read from the same JSON, so the test compares the two ways of reading
  // and not copied constants.
  const JsonObject full = sim::LoadReport("bambu_x1c_pushall_finish_4ams_mapping.json");
  const BambuState kept = StateOf(full);
  EXPECT_EQ(kept.gcode_state.Text(), TextMember(full, "gcode_state"));
  EXPECT_EQ(kept.subtask_name.Text(), TextMember(full, "subtask_name"));
  EXPECT_EQ(kept.task_id.Text(), TextMember(full, "task_id"));
  EXPECT_EQ(kept.gcode_file.Text(), TextMember(full, "gcode_file"));
  EXPECT_EQ(kept.mc_percent.Num().value, Num(full, "mc_percent").value);
  EXPECT_EQ(kept.mc_remaining_time.Num().value, Num(full, "mc_remaining_time").value);
  EXPECT_EQ(kept.stg_cur.Num().value, Num(full, "stg_cur").value);
  EXPECT_EQ(kept.print_error.Num().value, Num(full, "print_error").value);
  ASSERT_EQ(kept.mapping.size(), 1u);
  EXPECT_EQ(kept.mapping[0].value.Num().value, 258);
  EXPECT_EQ(kept.hms.size(), ArrayMember(full, "hms")->size());
  ReportFacts facts;
  ReadReportFacts(kept, facts);
  EXPECT_EQ(facts.job_key, "702383065|Garden Hose Healer: Male fitting|/data/Metadata/plate_1.gcode");
  // Of the AMS, what slots, tags and labels are read from.
  const JsonObject& full_ams = *ObjectMember(full, "ams");
  EXPECT_EQ(kept.ams.tray_exist_bits.Text(), TextMember(full_ams, "tray_exist_bits"));
  // Must stop the test on a mismatch, since the line below indexes the last unit.
  ASSERT_EQ(kept.ams.units.size(), ArrayMember(full_ams, "ams")->size());
  const BambuUnit& ht = kept.ams.units[kept.ams.units.size() - 1];
  EXPECT_EQ(ht.id.Text(), "128");
  ASSERT_EQ(ht.trays.size(), 1u);
  EXPECT_EQ(ht.trays[0].id.Text(), "0");
  EXPECT_EQ(ht.trays[0].tray_uuid.Text(), "3912400D8BFC4A4D9578E9E643162E10");
  // A bound on memory: what is kept for a printer must take less than a quarter of the report's
  // JSON text, which holds only if unread members are dropped.
  EXPECT_LT(StateBytes(kept), ToJson(full).value().size() / 4);
}

TEST(ReportFactsTest, NothingUnreadStaysAtAnyDepth) {
  const BambuState state = StateOf(R"({"ams":{"tray_exist_bits":"f","extra":{"a":1},"ams":[
        {"id":"0","humidity":"5","tray":[{"id":"0","tray_uuid":"AB","tray_color":"FF0000FF","more":[1,2]},
                                         "text",{"id":{"nested":1}}]},
        7,{"id":[1,2],"tray":{"id":"0"}}]},
      "hms":[{"attr":1,"code":2,"note":"x"},[3]],"mapping":[1,"2",{"x":1},[4]],
      "subtask_name":{"a":"b"},"mc_percent":50,"fan_gear":15})");
  using Kind = ReportScalar::Kind;
  EXPECT_EQ(state.ams.tray_exist_bits.Text(), "f");
  // The bare 7 counts as a unit as well: entries of the wrong kind keep their place, so the units
  // after them do not shift.
  ASSERT_EQ(state.ams.units.size(), 3u);
  const BambuUnit& first = state.ams.units[0];
  EXPECT_TRUE(first.object);
  EXPECT_EQ(first.id.Text(), "0");
  ASSERT_EQ(first.trays.size(), 3u);
  EXPECT_EQ(first.trays[0].id.Text(), "0");
  EXPECT_EQ(first.trays[0].tray_uuid.Text(), "AB");
  // A tray that is plain text has no members, so its id is absent; the next tray has an id of the
  // wrong kind, which is present but "other". The two cases stay distinct.
  EXPECT_FALSE(first.trays[1].id.Present());
  EXPECT_EQ(first.trays[2].id.GetKind(), Kind::kOther);
  EXPECT_FALSE(state.ams.units[1].object);
  EXPECT_EQ(state.ams.units[2].id.GetKind(), Kind::kOther);
  // Here "tray" is an object where a list belongs, which the list itself reports as its kind.
  EXPECT_EQ(state.ams.units[2].trays.GetKind(), ReportList<BambuTray>::Kind::kOther);
  ASSERT_EQ(state.hms.size(), 2u);
  EXPECT_EQ(state.hms[0].attr.Num().value, 1);
  EXPECT_EQ(state.hms[0].code.Num().value, 2);
  EXPECT_FALSE(state.hms[1].attr.Present());
  ASSERT_EQ(state.mapping.size(), 4u);
  // A number written as text stays text; it is not converted on the way in.
  EXPECT_EQ(state.mapping[1].value.Text(), "2");
  EXPECT_EQ(state.mapping[2].value.GetKind(), Kind::kOther);
  EXPECT_EQ(state.mapping[3].value.GetKind(), Kind::kOther);
  EXPECT_EQ(state.subtask_name.GetKind(), Kind::kOther);
  EXPECT_EQ(state.mc_percent.Num().value, 50);
  // Lists are cut where no real printer goes.
  JsonObject long_lists{
      {"hms", JsonArray(1000, JsonObject{{"attr", 1}, {"code", 2}})},
      {"mapping", JsonArray(1000, JsonValue(3))},
      {"ams", JsonObject{{"ams", JsonArray(1000, JsonObject{{"id", "0"}, {"tray", JsonArray(1000, JsonObject{})}})}}}};
  // Each list is cut on its own, nested ones too: the input describes 1000 x 1000 trays, while the
  // limits below allow at most 32 x 16 = 512.
  const BambuState cut = StateOf(long_lists);
  EXPECT_LE(cut.hms.size(), 64u);
  EXPECT_LE(cut.mapping.size(), 64u);
  EXPECT_LE(cut.ams.units.size(), 32u);
  EXPECT_LE(cut.ams.units[0].trays.size(), 16u);
}

}  // namespace
}  // namespace vigla
