/*
 * Checks how reports merge into a state and which payloads are accepted as reports. The merge
 * cases are JSON triples of state, report and wanted result; both outcomes are rendered by the
 * Show overloads and compared as text. Show covers only some members, so a case about another one,
 * such as a tray's tag, needs Show extended first.
 */
#include "monitors/bambu/bambu_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "monitors/bambu/state_of.h"

namespace vigla {
namespace {

// The state as text, members absent left out, anything but a number or a
// text written as "?".
std::string Show(const ReportScalar& s) {
  // Quotes keep a text '7' apart from the number 7, which matters where a report changes a
  // member's type. Ids are passed in unguarded, so an absent id also reads "?".
  switch (s.GetKind()) {
    case ReportScalar::Kind::kNumber:
      return fmt::format("{}", s.Num().value);
    case ReportScalar::Kind::kText:
      return fmt::format("'{}'", s.Text());
    default:
      return "?";
  }
}

template <typename T, typename Element>
std::string Show(const ReportList<T>& list, Element element) {
  // An empty list gives "[]" but a missing one "?", so losing a list and emptying it look
  // different.
  if (list.GetKind() != ReportList<T>::Kind::kList) return "?";
  std::string out = "[";
  for (const T& item : list) out += element(item) + " ";
  return out + "]";
}

std::string Show(const BambuState& state) {
  std::string out;
  auto scalar = [&](const char* name, const ReportScalar& s) {
    if (s.Present()) out += fmt::format("{}={} ", name, Show(s));
  };
  scalar("gcode_file", state.gcode_file);
  scalar("gcode_state", state.gcode_state);
  scalar("subtask_name", state.subtask_name);
  if (state.ams.kind == BambuAms::Kind::kOther) out += "ams=? ";
  if (state.ams.Object()) {
    out += "ams={";
    if (state.ams.tray_exist_bits.Present()) out += "bits=" + Show(state.ams.tray_exist_bits) + " ";
    if (state.ams.units.Present()) {
      // One unit "0" with one tray "0" comes out as units=['0':['0' ] ], each element followed by
      // a space.
      out += "units=" + Show(state.ams.units, [](const BambuUnit& u) {
               return fmt::format("{}:{}", Show(u.id), Show(u.trays, [](const BambuTray& t) { return Show(t.id); }));
             });
    }
    out += "} ";
  }
  if (state.hms.Present()) {
    out += "hms=" + Show(state.hms, [](const HmsEntry& e) { return Show(e.attr) + "/" + Show(e.code); });
  }
  return out;
}

TEST(MergeReportTest, MergesTheAmsObjectAndReplacesEverythingElse) {
  struct Case {
    const char* state;
    const char* report;
    const char* want;
  } cases[] = {
      {R"({"ams":{"tray_exist_bits":"1","ams":[{"id":"0","tray":[{"id":"0"}]}]}})",
       R"({"ams":{"tray_exist_bits":"3"}})",
       R"({"ams":{"tray_exist_bits":"3","ams":[{"id":"0","tray":[{"id":"0"}]}]}})"},
      {R"({"ams":{"tray_exist_bits":"1"}})", R"({"ams":5})", R"({"ams":5})"},
      // An object where there was none starts afresh.
      {R"({"ams":5})", R"({"ams":{"tray_exist_bits":"1"}})", R"({"ams":{"tray_exist_bits":"1"}})"},
      {R"({"hms":[{"attr":1,"code":2},{"attr":3,"code":4}]})", R"({"hms":[]})", R"({"hms":[]})"},
      // Tray lists are replaced whole, never merged item by item.
      {R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"},{"id":"1"}]}],"tray_exist_bits":"1"}})",
       R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}]}})",
       R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}],"tray_exist_bits":"1"}})"},
      {R"({"ams":{"tray_exist_bits":"f","ams":[]},"subtask_name":"keep"})",
       R"({"ams":{"tray_exist_bits":null},"gcode_file":"x"})",
       R"({"ams":{"tray_exist_bits":null,"ams":[]},"subtask_name":"keep","gcode_file":"x"})"},
      {R"({"gcode_state":"RUNNING","subtask_name":"a"})", R"({"gcode_state":7})",
       R"({"gcode_state":7,"subtask_name":"a"})"},
  };
  for (const Case& c : cases) {
    // State and wanted result are written as the bare inner object; only the report is wrapped in
    // "print" below, because ReadReport insists on it.
    BambuState state = StateOf(c.state);
    BambuState report;
    ASSERT_TRUE(ReadReport(std::string(R"({"print":)") + c.report + "}", report));
    MergeReport(state, report);
    // Show writes members in a fixed order, so the order of keys in the wanted JSON makes no
    // difference.
    EXPECT_EQ(Show(state), Show(StateOf(c.want))) << c.state << " + " << c.report;
  }
}

TEST(ReadReportTest, OnlyAnObjectWithAPrintObjectIsAReport) {
  BambuState report;
  // The last two hold a readable "print" object, but one lacks its closing brace and the other has
  // trailing text, so the payload as a whole must be valid.
  for (const char* payload :
       {"not json", "", "[1,2]", R"({"print":5})", R"({"print":[1]})", R"({"info":{"gcode_state":"FAILED"}})",
        R"({"print":{"gcode_state":"FAILED"})", R"({"print":{}} x)"}) {
    EXPECT_FALSE(ReadReport(payload, report)) << payload;
  }
  // Nesting is refused beyond the depth any parser here accepts.
  const std::string deep =
      R"({"print":{"x":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}}";
  // The two enclosing objects put the innermost array at kMaxJsonDepth + 2 levels.
  EXPECT_FALSE(ReadReport(deep, report));
  // The last "print" decides, and texts that are not UTF-8 are repaired.
  ASSERT_TRUE(ReadReport("{\"print\":{\"subtask_name\":\"a\"},\"print\":{\"gcode_file\":\"b\\u00e7\xff\"}}", report));
  // The first "print" object's members must not leak into the result.
  EXPECT_FALSE(report.subtask_name.Present());
  EXPECT_EQ(report.gcode_file.Text(), "b\xc3\xa7\xef\xbf\xbd");
}

}  // namespace
}  // namespace vigla
