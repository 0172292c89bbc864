#include "monitors/bambu/job_charge.h"

#include <gtest/gtest.h>

#include "monitors/bambu/ams.h"
#include "monitors/bambu/bambu_job.h"
#include "monitors/bambu/state_of.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

SliceInfo Filaments(int n, double grams = 10) {
  SliceInfo info;
  for (int64_t i = 1; i <= n; ++i) {
    info.filaments.push_back({i, "PLA", "#FFFFFF", grams, 3});
    info.total_grams += grams;
  }
  return info;
}

// Two filaments of 10 g each over four layers: filament 1 front-loaded,
// filament 2 from layer 2 on.
SliceInfo WithTable() {
  SliceInfo info = Filaments(2);
  LayerTableBuilder table({1, 2});
  table.EndLayer(1, {4, 0});
  table.EndLayer(2, {7, 2});
  table.EndLayer(3, {9, 6});
  table.EndLayer(4, {10, 10});
  info.layers = std::move(table).Take();
  return info;
}

std::vector<std::pair<std::string, double>> Parts(const JobCharge& charge, const BambuState& state,
                                                  const SliceInfo& slice) {
  std::vector<std::pair<std::string, double>> out;
  for (const ChargedFilament& f : charge.Filaments(state, slice)) out.emplace_back(f.slot, f.grams);
  return out;
}

std::vector<std::string> SlotsOf(const JobCharge& charge, const BambuState& state, const SliceInfo& slice) {
  std::vector<std::string> out;
  for (const ChargedFilament& f : charge.Filaments(state, slice)) out.push_back(f.slot);
  return out;
}

// A state followed along reports, each merged into it and noted.
class Job {
 public:
  explicit Job(const SliceInfo* slice) : slice_(slice) {}
  Job& Report(std::string_view print) {
    MergeReport(state_, StateOf(print));
    charge_.Note(state_, slice_);
    return *this;
  }
  const BambuState& State() const { return state_; }
  const JobCharge& Charge() const { return charge_; }

 private:
  const SliceInfo* slice_;
  BambuState state_;
  JobCharge charge_;
};

TEST(CapturedSlotsTest, EachCaptureGivesTheSlotsItShows) {
  struct Case {
    const char* capture;
    int filaments;
    std::vector<std::string> slots;  // of the job's filaments 1, 2, ...
    std::optional<std::string> feeding;
    int holders;
    std::vector<std::string> present;  // the slots holding a spool
  } cases[] = {
      // The right external holder of a dual-nozzle printer, 0xFF00.
      {"bambu_h2d_pushall_running_extspool255_4ams_2amsht.json",
       1,
       {"ext255"},
       "ext255",
       2,
       {"0", "2", "3", "5", "6", "7", "8", "9", "11", "12", "13", "15", "512", "516"}},
      // The AMS HT 128's one tray, 0x8000, keeps the slot its presence bit names.
      {"bambu_h2d_pushall_running_amsht_mapping32768.json", 1, {"512"}, "512", 2, {"0", "1", "2", "3", "512"}},
      {"bambu_h2d_pushall_running_2ams_mapping.json", 1, {"7"}, "7", 2, {"0", "1", "2", "3", "4", "5", "6", "7"}},
      // An empty mapping: the one filament from what the active nozzle feeds,
      // here nothing.
      {"bambu_h2d_pushall_idle_ams_ams2pro_amsht_bits.json", 1, {""}, std::nullopt, 2, {"0", "1", "2", "3"}},
      {"bambu_h2c_pushall_failed_mapping_65535.json", 4, {"", "", "0", "1"}, std::nullopt, 2, {}},
      // Single nozzle of 2025, holder 255 only: one holder.
      {"bambu_p2s_pushall_running_lan_ams2pro.json", 1, {"3"}, "3", 1, {"0", "1", "2", "3"}},
      // The left nozzle (id 1) is the active one.
      {"bambu_x2d_pushall_running_plate3_mapping_65535_1.json", 2, {"", "1"}, "1", 2, {"0", "1", "2", "3"}},
      {"bambu_a1_pushall_idle_fw010500_amslite_ext254.json", 1, {""}, std::nullopt, 1, {"0", "1", "2", "3"}},
      // The AMS lite of the A2L is unit 16: its slot 1 is 65.
      {"bambu_a2l_pushall_idle_amslite_id16.json", 1, {""}, std::nullopt, 1, {"65"}},
      {"bambu_x1c_pushall_finish_4ams_mapping.json",
       1,
       {"6"},
       std::nullopt,
       1,
       {"0", "1", "2", "3", "4", "5", "6", "7", "9", "10", "11", "512"}},
  };
  for (const Case& c : cases) {
    const BambuState state = StateOf(sim::LoadReport(c.capture));
    const SliceInfo slice = Filaments(c.filaments);
    EXPECT_EQ(SlotsOf(JobCharge(), state, slice), c.slots) << c.capture;
    EXPECT_EQ(FeedingSlot(state), c.feeding) << c.capture;
    EXPECT_EQ(ExternalHolders(state), c.holders) << c.capture;
    std::vector<std::string> present;
    for (const auto& [slot, there] : ExistSlots(state.ams)) {
      if (there) present.push_back(slot);
    }
    std::sort(present.begin(), present.end());
    std::vector<std::string> want = c.present;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(present, want) << c.capture;
  }
}

TEST(TrayIDFromMappingTest, ExternalHoldersByTheirNumber) {
  struct Case {
    int64_t v;
    int holders;
    const char* want;
  } cases[] = {
      {65280, 1, "ext254"}, {65280, 2, "ext255"}, {65024, 2, "ext254"}, {254, 2, "ext254"}, {255, 2, "ext255"},
      {255, 1, "ext254"},   {32768, 1, "512"},    {33024, 2, "516"},    {4097, 1, "65"},    {65535, 2, ""},
      {-1, 1, ""},          {3, 2, "3"},          {513, 1, "9"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayIDFromMapping(c.v, c.holders), c.want) << c.v << " " << c.holders;
}

TEST(JobChargeTest, ChargedByTheLayerReachedFromTheTable) {
  const SliceInfo slice = WithTable();
  struct Case {
    const char* report;
    double grams1;
    double grams2;
  } cases[] = {
      {R"({"gcode_state":"RUNNING","layer_num":0,"mc_percent":0})", 0, 0},
      {R"({"gcode_state":"RUNNING","layer_num":1,"mc_percent":30})", 4, 0},  // not 30 % of each
      {R"({"gcode_state":"RUNNING","layer_num":3,"mc_percent":60})", 9, 6},
      {R"({"gcode_state":"FAILED","layer_num":2,"mc_percent":50})", 7, 2},
      {R"({"gcode_state":"FINISH","layer_num":2,"mc_percent":50})", 10, 10},  // the slicer's figures
  };
  for (const Case& c : cases) {
    const BambuState state = StateOf(c.report);
    const JobCharge charge;
    EXPECT_EQ(Parts(charge, state, slice),
              (std::vector<std::pair<std::string, double>>{{"", c.grams1}, {"", c.grams2}}))
        << c.report;
    EXPECT_DOUBLE_EQ(charge.UsedGrams(state, slice), c.grams1 + c.grams2) << c.report;
  }
}

TEST(JobChargeTest, AnEndThatReportsNoLayerKeepsTheOneReachedWhilePrinting) {
  const SliceInfo slice = WithTable();
  Job job(&slice);
  job.Report(R"({"gcode_state":"RUNNING","layer_num":3,"mc_percent":60,"mapping":[0,1]})");
  // The cancel of the H2C capture: "layer_num" 0 and "mc_percent" 0.
  job.Report(R"({"gcode_state":"FAILED","layer_num":0,"mc_percent":0})");
  EXPECT_EQ(Parts(job.Charge(), job.State(), slice), (std::vector<std::pair<std::string, double>>{{"0", 9}, {"1", 6}}));
  // Without a table, the progress reached.
  const SliceInfo plain = Filaments(2);
  Job untabled(&plain);
  untabled.Report(R"({"gcode_state":"RUNNING","layer_num":3,"mc_percent":60})");
  untabled.Report(R"({"gcode_state":"FAILED","layer_num":0,"mc_percent":0})");
  EXPECT_DOUBLE_EQ(untabled.Charge().UsedGrams(untabled.State(), plain), 12);
}

TEST(JobChargeTest, ARefillSplitsTheFilamentAtTheLayerItBegan) {
  const SliceInfo slice = WithTable();
  Job job(&slice);
  job.Report(R"({"gcode_state":"RUNNING","layer_num":1,"mc_percent":10,"mapping":[0,1],"ams":{"tray_now":"0"}})");
  job.Report(R"({"layer_num":2,"ams":{"tray_now":"1"}})");    // a colour change within the mapping
  job.Report(R"({"ams":{"tray_now":"0"}})");                  // and back
  job.Report(R"({"layer_num":3,"ams":{"tray_now":"255"}})");  // on the way to the next tray: nothing
  job.Report(R"({"ams":{"tray_now":"2"}})");                  // tray 0 ran out, tray 2 takes over
  job.Report(R"({"ams":{"tray_now":"1"}})");
  job.Report(R"({"ams":{"tray_now":"2"}})");  // back to the refill: filament 1 again, no second refill
  ASSERT_EQ(job.Charge().Refills().size(), 1u);
  job.Report(R"({"gcode_state":"FINISH","layer_num":4,"mc_percent":100})");
  // Filament 1: 7 g by the end of layer 2 from slot 0, the rest from slot 2.
  EXPECT_EQ(Parts(job.Charge(), job.State(), slice),
            (std::vector<std::pair<std::string, double>>{{"0", 7}, {"2", 3}, {"1", 10}}));
  // The live job: two entries with the same index and different slots.
  const JsonObject live = BambuLiveJob(job.State(), &slice, job.Charge());
  const JsonArray& filaments = live.at("filaments").AsArray();
  ASSERT_EQ(filaments.size(), 3u);
  EXPECT_EQ(filaments[0].AsObject().at("index"), filaments[1].AsObject().at("index"));
  EXPECT_EQ(live.at("usedGrams"), JsonValue(20.0));
}

TEST(JobChargeTest, ADualNozzlePrinterFollowsTheActiveNozzleNotTrayNow) {
  const SliceInfo slice = WithTable();
  Job job(&slice);
  // The right nozzle (0) active, fed from AMS 0 tray 0; "tray_now" says
  // something else, as on the H2D capture.
  job.Report(R"({"gcode_state":"RUNNING","layer_num":1,"mapping":[0,1],"ams":{"tray_now":"5"},
                 "device":{"extruder":{"state":2,"info":[{"id":0,"snow":0},{"id":1,"snow":65279}]}}})");
  job.Report(R"({"ams":{"tray_now":"7"}})");
  EXPECT_TRUE(job.Charge().Refills().empty());
  // At layer 2 the right external holder takes over filament 1.
  job.Report(R"({"layer_num":2,"device":{"extruder":{"info":[{"id":0,"snow":65535},{"id":1,"snow":65279}]}}})");
  job.Report(R"({"device":{"extruder":{"info":[{"id":0,"snow":65280},{"id":1,"snow":65279}]}}})");
  job.Report(R"({"gcode_state":"FAILED","layer_num":3})");
  EXPECT_EQ(Parts(job.Charge(), job.State(), slice),
            (std::vector<std::pair<std::string, double>>{{"0", 4}, {"ext255", 5}, {"1", 6}}));
}

TEST(JobChargeTest, OneFilamentWithoutAMappingTakesTheSlotThatFedItFirst) {
  const SliceInfo slice = Filaments(1);
  Job job(&slice);
  job.Report(R"({"gcode_state":"RUNNING","mapping":[],
                 "device":{"extruder":{"state":2,"info":[{"id":0,"snow":65280},{"id":1,"snow":65279}]}}})");
  EXPECT_EQ(SlotsOf(job.Charge(), job.State(), slice), (std::vector<std::string>{"ext255"}));
}

}  // namespace
}  // namespace vigla
