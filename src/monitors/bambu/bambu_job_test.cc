#include "monitors/bambu/bambu_job.h"

#include <gtest/gtest.h>

#include "base/num.h"

#include "monitors/bambu/state_of.h"
#include "monitors/printer_info.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

SliceInfo FourFilaments() {
  SliceInfo info;
  info.total_grams = 10;
  for (int64_t i = 1; i <= 4; ++i) info.filaments.push_back({i, "PLA", "#FF000" + std::to_string(i), 2.5, 0.8});
  return info;
}

std::vector<std::string> Slots(const JsonObject& job) {
  std::vector<std::string> slots;
  for (const JsonValue& f : job.at("filaments").AsArray()) slots.push_back(f.AsObject().at("slot").AsText());
  return slots;
}

TEST(BambuLiveJobTest, FilamentsTakeTheirSlotFromTheMapping) {
  SliceInfo info = FourFilaments();
  struct Case {
    const char* mapping;
    std::vector<std::string> slots;
  } cases[] = {
      {R"("mapping":[0,1,2,3])", {"0", "1", "2", "3"}},
      {R"("mapping":[513,65024,254,65535])", {"9", "ext254", "ext254", ""}},
      {R"("mapping":[-1,258])", {"", "6", "", ""}},
      {R"("mapping":[],"ams_mapping":[3,2,1,0])", {"3", "2", "1", "0"}},
      {R"("ams_mapping":"0,1")", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Slots(BambuLiveJob(StateOf(std::string("{") + c.mapping + "}"), &info)), c.slots) << c.mapping;
  }
  // Filament numbers outside the mapping have no slot.
  info.filaments = {{5, "PLA", "#FFFFFF", 1, 1}, {0, "PLA", "#000000", 1, 1}};
  EXPECT_EQ(Slots(BambuLiveJob(StateOf(R"({"mapping":[0,1,2,3]})"), &info)), (std::vector<std::string>{"", ""}));
}

TEST(BambuLiveJobTest, UsedGramsFollowTheProgressUntilTheFinish) {
  SliceInfo info = FourFilaments();
  EXPECT_EQ(
      ToJson(BambuLiveJob(StateOf(R"({"gcode_state":"RUNNING","mc_percent":40,"mc_remaining_time":"35.7",
                                          "subtask_name":"Benchy","mapping":[0]})"),
                          &info))
          .value(),
      // Each filament's grams are what it took so far: 40 % of its 2.5 g.
      R"({"filaments":[)"
      R"({"colorHex":"#FF0001","grams":1,"index":1,"material":"PLA","meters":0.8,"slot":"0"},)"
      R"({"colorHex":"#FF0002","grams":1,"index":2,"material":"PLA","meters":0.8,"slot":""},)"
      R"({"colorHex":"#FF0003","grams":1,"index":3,"material":"PLA","meters":0.8,"slot":""},)"
      R"({"colorHex":"#FF0004","grams":1,"index":4,"material":"PLA","meters":0.8,"slot":""}],)"
      R"("name":"Benchy","progress":40,"remainingMinutes":35,"status":"printing","totalGrams":10,"usedGrams":4})");
  EXPECT_EQ(BambuLiveJob(StateOf(R"({"gcode_state":"FINISH","mc_percent":40})"), &info).at("usedGrams"),
            JsonValue(10.0));
  // The panel's summary counts the same grams, beside the job's planned total.
  for (auto [report, used] : {std::pair{R"({"gcode_state":"RUNNING","mc_percent":40})", 4.0},
                              std::pair{R"({"gcode_state":"PAUSE","mc_percent":1e308})", 10.0},
                              std::pair{R"({"gcode_state":"FINISH","mc_percent":40})", 10.0}}) {
    SummaryValues values = BambuSummaryValues(StateOf(report), &info, true, WallTime{});
    EXPECT_EQ(values.used_grams, used) << report;
    EXPECT_EQ(values.grams, 10.0) << report;
  }
  // No figures yet: nothing used, whatever the progress.
  EXPECT_EQ(ToJson(BambuLiveJob(StateOf(R"({"gcode_state":"running","mc_percent":40})"), nullptr)).value(),
            R"({"filaments":[],"name":"","progress":40,"remainingMinutes":0,"status":"printing",)"
            R"("totalGrams":0,"usedGrams":0})");
}

TEST(BambuLiveJobTest, UsedGramsStayWithinTheTotalWhateverTheProgress) {
  SliceInfo info = FourFilaments();
  // A hostile report: "mc_percent" 1e308 while the figures are known.
  BambuState state = StateOf(sim::LoadReport("bambu_report_infinite_progress.json"));
  JsonValue used = BambuLiveJob(state, &info).at("usedGrams");
  ASSERT_TRUE(used.IsNumber());
  EXPECT_EQ(used, JsonValue(10.0));
  EXPECT_TRUE(ToJson(BambuLiveJob(state, &info)));
  struct Case {
    const char* percent;
    double used;
  } cases[] = {{"-1e308", 0}, {"-5", 0}, {"150", 10}, {"\"nan\"", 0}, {"\"inf\"", 0}, {"55", 5.5}};
  for (const Case& c : cases) {
    state = StateOf(std::string(R"({"gcode_state":"RUNNING","mc_percent":)") + c.percent + "}");
    EXPECT_EQ(BambuLiveJob(state, &info).at("usedGrams"), JsonValue(c.used)) << c.percent;
  }
}

TEST(BambuLiveJobTest, RoundsTotalsToTwoDecimalsAndTheSummaryToOne) {
  SliceInfo info;
  info.total_grams = 12.344;
  info.filaments = {{1, "PETG", "#00FF00", 12.344, 4.1}};
  BambuState state = StateOf(R"({"gcode_state":"FINISH","subtask_name":"Clip"})");
  EXPECT_EQ(BambuLiveJob(state, &info).at("totalGrams"), JsonValue(12.34));
  PrinterInfo printer{"p1", "Atölye", "bambu", "10.0.0.5", "12345678", "01S00C000000000"};
  JsonObject summary = BuildSummary("Bambu", printer, BambuSummaryValues(state, &info, true, WallTime{}));
  EXPECT_EQ(summary.at("grams"), JsonValue(12.3));
  EXPECT_EQ(ToJson(summary.at("filaments")).value(), R"([{"colorHex":"#00FF00","grams":12.3,"material":"PETG"}])");
  EXPECT_EQ(ToJson(summary.at("colors")).value(), R"(["#00FF00"])");
}

// The panel shows what each spool gave so far, as the live job charges it,
// not the slicer's plan for the whole job.
TEST(BambuSummaryTest, FilamentsShowTheGramsChargedSoFarPerSlot) {
  SliceInfo info;
  info.total_grams = 20;
  info.filaments = {{1, "PLA", "#FFFFFF", 10, 3}, {2, "PETG", "#00FF00", 10, 3}};
  LayerTableBuilder table({1, 2});
  table.EndLayer(1, {4, 0});
  table.EndLayer(2, {7, 2});
  table.EndLayer(3, {9, 6});
  table.EndLayer(4, {10, 10});
  info.layers = std::move(table).Take();
  const PrinterInfo printer{"p1", "Atölye", "bambu", "10.0.0.5", "12345678", "01S00C000000000"};
  struct Case {
    const char* state;
    const char* filaments;
  } cases[] = {
      {R"({"gcode_state":"RUNNING","mapping":[0,1],"layer_num":2,"mc_percent":30})",
       R"([{"colorHex":"#FFFFFF","grams":7,"material":"PLA"},{"colorHex":"#00FF00","grams":2,"material":"PETG"}])"},
      {R"({"gcode_state":"FINISH","mapping":[0,1],"layer_num":4,"mc_percent":100})",
       R"([{"colorHex":"#FFFFFF","grams":10,"material":"PLA"},{"colorHex":"#00FF00","grams":10,"material":"PETG"}])"},
  };
  for (const Case& c : cases) {
    const BambuState state = StateOf(c.state);
    JobCharge charge;
    charge.Note(state, &info);
    const JsonObject summary = BuildSummary("Bambu", printer, BambuSummaryValues(state, &info, true, {}, charge));
    EXPECT_EQ(ToJson(summary.at("filaments")).value(), c.filaments) << c.state;
    double live = 0;
    const JsonObject job = BambuLiveJob(state, &info, charge);
    for (const JsonValue& f : job.at("filaments").AsArray()) {
      live += f.AsObject().at("grams").AsDouble();
    }
    EXPECT_EQ(summary.at("usedGrams"), JsonValue(RoundDecimals(live, 1))) << c.state;
  }
  // A refilled filament shows once per spool.
  JobCharge charge;
  charge.Note(StateOf(R"({"gcode_state":"RUNNING","mapping":[0,1],"layer_num":1,"ams":{"tray_now":"0"}})"), &info);
  const BambuState refilled =
      StateOf(R"({"gcode_state":"RUNNING","mapping":[0,1],"layer_num":3,"ams":{"tray_now":"2"}})");
  charge.Note(refilled, &info);
  EXPECT_EQ(
      ToJson(BuildSummary("Bambu", printer, BambuSummaryValues(refilled, &info, true, {}, charge)).at("filaments"))
          .value(),
      R"([{"colorHex":"#FFFFFF","grams":7,"material":"PLA"},{"colorHex":"#FFFFFF","grams":2,"material":"PLA"},)"
      R"({"colorHex":"#00FF00","grams":6,"material":"PETG"}])");
}

TEST(BambuSummaryTest, StatusAndRemainingMinutes) {
  struct Case {
    const char* state;
    bool connected;
    const char* status;
    int64_t remaining;
    const char* live_status;
  } cases[] = {
      {R"({"gcode_state":"RUNNING","mc_remaining_time":35})", true, "printing", 35, "printing"},
      {R"({"gcode_state":"PAUSE","mc_remaining_time":"12.9"})", true, "paused", 12, "paused"},
      {R"({"gcode_state":"FINISH","mc_remaining_time":35})", true, "finished", 0, "finished"},
      {R"({"gcode_state":"FAILED","mc_remaining_time":35})", true, "failed", 0, "failed"},
      {R"({"gcode_state":"PREPARE","mc_remaining_time":35})", true, "preparing", 0, "idle"},
      {R"({"gcode_state":"IDLE"})", true, "idle", 0, "idle"},
      {R"({})", true, "idle", 0, "idle"},
      {R"({"gcode_state":"RUNNING","mc_remaining_time":35})", false, "offline", 0, "printing"},
  };
  for (const Case& c : cases) {
    BambuState state = StateOf(c.state);
    SummaryValues v = BambuSummaryValues(state, nullptr, c.connected, WallTime{});
    EXPECT_EQ(v.status, c.status) << c.state;
    EXPECT_EQ(v.remaining_minutes, c.remaining) << c.state;
    EXPECT_EQ(BambuLiveJob(state, nullptr).at("status").AsText(), c.live_status) << c.state;
  }
}

TEST(BambuSummaryTest, APrinterThatNeverReported) {
  PrinterInfo printer{"p1", "Atölye", "bambu", "10.0.0.5", "12345678", "01S00C000000000"};
  EXPECT_EQ(ToJson(BuildSummary("Bambu", printer, BambuSummaryValues({}, nullptr, false, WallTime{}))).value(),
            R"({"attention":"","colors":[],"filaments":[],"file":"","grams":0,"ip":"10.0.0.5","kind":"Bambu",)"
            R"("lastSeen":0,"name":"Atölye","offlineReason":"","progress":0,"remainingMinutes":0,"status":"offline",)"
            R"("usedGrams":0})");
}

}  // namespace
}  // namespace vigla
