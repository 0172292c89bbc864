#include "monitors/bambu/warning_ledger.h"

#include <gtest/gtest.h>

#include "monitors/bambu/state_of.h"
#include "tools/bambu_sim/job_script.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;

constexpr char kLedgerPrinter[] = "bambu:01S00C123456789";
const WallTime kLedgerStart{std::chrono::seconds(1790000000)};

// Fatal and serious codes, and two that are never told.
const std::pair<uint32_t, uint32_t> kNozzle{0x07000100, 0x00010004};  // 0700_0100_0001_0004
const std::pair<uint32_t, uint32_t> kDoor{0x08000300, 0x00020002};    // 0800_0300_0002_0002
const std::pair<uint32_t, uint32_t> kCommon{0x05000200, 0x00030001};
const std::pair<uint32_t, uint32_t> kEveryStart{0x05000500, 0x00010007};

// One full list that the printer reports, `minute` minutes after kLedgerStart,
// with the run then open, and the codes told for it; `restart`: the agent
// starts again before it, from what the ledger kept.
struct Step {
  int minute;
  const char* run;
  std::vector<std::pair<uint32_t, uint32_t>> showing;
  std::vector<std::string> told;
  bool restart = false;
};

TEST(WarningLedgerTest, TellsEachCodeOncePerRunAndAgainOnceItHasCleared) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"what the first list shows is taken as told",
       {{0, "", {kNozzle}, {}}, {1, "", {kNozzle, kDoor}, {"0800_0300_0002_0002"}}}},
      {"back within the same run: not told",
       {{0, "", {}, {}}, {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}}, {2, "r1", {}, {}}, {20, "r1", {kNozzle}, {}}}},
      {"back in another run: told",
       {{0, "", {}, {}},
        {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}},
        {2, "r1", {}, {}},
        {5, "r2", {kNozzle}, {"0700_0100_0001_0004"}}}},
      {"back in a run after it was told while none was open",
       {{0, "", {}, {}},
        {1, "", {kNozzle}, {"0700_0100_0001_0004"}},
        {2, "", {}, {}},
        {3, "r1", {kNozzle}, {"0700_0100_0001_0004"}}}},
      {"back after thirty minutes clear: told",
       {{0, "", {}, {}},
        {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}},
        {2, "r1", {}, {}},
        {32, "r1", {kNozzle}, {"0700_0100_0001_0004"}}}},
      {"the thirty minutes count from the latest clearing",
       {{0, "", {}, {}},
        {1, "", {kNozzle}, {"0700_0100_0001_0004"}},
        {2, "", {}, {}},
        {31, "", {kNozzle}, {}},
        {40, "", {}, {}},
        {69, "", {kNozzle}, {}},
        {70, "", {}, {}},
        {100, "", {kNozzle}, {"0700_0100_0001_0004"}}}},
      {"still showing when another run starts: not told again",
       {{0, "", {}, {}}, {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}}, {5, "r2", {kNozzle}, {}}}},
      {"common codes and the one of every start are never told",
       {{0, "", {}, {}}, {1, "", {kCommon, kEveryStart}, {}}}},
      {"a code listed twice is told once", {{0, "", {}, {}}, {1, "", {kDoor, kDoor}, {"0800_0300_0002_0002"}}}},
      {"after a restart, a code told for the open run is not told again",
       {{0, "", {}, {}}, {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}}, {2, "r1", {kNozzle}, {}, true}}},
      {"after a restart, a code that cleared meanwhile and came back in the same run is not told",
       {{0, "", {}, {}},
        {1, "r1", {kNozzle}, {"0700_0100_0001_0004"}},
        {2, "r1", {}, {}},
        {10, "r1", {kNozzle}, {}, true}}},
      {"after a restart, a code that appeared while the agent was down is told",
       {{0, "r1", {}, {}}, {9, "r1", {kDoor}, {"0800_0300_0002_0002"}, true}}},
      {"after a restart, a code that showed from the first list is not told",
       {{0, "", {kNozzle}, {}}, {9, "r1", {kNozzle}, {}, true}}},
      {"after a restart, the first list is no baseline once one was taken",
       {{0, "", {}, {}}, {9, "", {kNozzle}, {"0700_0100_0001_0004"}, true}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, WarningRecord> kept;
    auto records = [&] {
      std::vector<WarningRecord> all;
      for (const auto& [code, record] : kept) all.push_back(record);
      return all;
    };
    std::optional<WarningLedger> ledger(std::in_place, kLedgerPrinter, records());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(c.name) + ", minute " + std::to_string(step.minute));
      if (step.restart) ledger.emplace(kLedgerPrinter, records());
      const BambuState state = StateOf(sim::Warnings(step.showing));
      std::vector<WarningRecord> changed;
      EXPECT_EQ(ledger->Weigh(state.hms, step.run, kLedgerStart + std::chrono::minutes(step.minute), changed),
                step.told);
      for (const WarningRecord& record : changed) {
        EXPECT_EQ(record.printer_key, kLedgerPrinter);
        kept.insert_or_assign(record.code, record);
      }
    }
  }
}

TEST(WarningLedgerTest, KeepsWhatATellingAndAClearingChanged) {
  WarningLedger ledger(kLedgerPrinter, {WarningRecord{kLedgerPrinter, "", "", kLedgerStart, std::nullopt}});
  std::vector<WarningRecord> changed;
  ledger.Weigh(StateOf(sim::Warnings({kNozzle})).hms, "r1", kLedgerStart + 1min, changed);
  EXPECT_EQ(
      changed,
      (std::vector<WarningRecord>{{kLedgerPrinter, "0700_0100_0001_0004", "r1", kLedgerStart + 1min, std::nullopt}}));
  changed.clear();
  // Nothing changed: nothing to keep.
  ledger.Weigh(StateOf(sim::Warnings({kNozzle})).hms, "r1", kLedgerStart + 2min, changed);
  EXPECT_TRUE(changed.empty());
  ledger.Weigh(StateOf(sim::Warnings({})).hms, "r1", kLedgerStart + 3min, changed);
  EXPECT_EQ(changed, (std::vector<WarningRecord>{
                         {kLedgerPrinter, "0700_0100_0001_0004", "r1", kLedgerStart + 1min, kLedgerStart + 3min}}));
  changed.clear();
  // The baseline of a printer without records marks it, with what it shows.
  WarningLedger fresh(kLedgerPrinter, {});
  fresh.Weigh(StateOf(sim::Warnings({kDoor})).hms, "", kLedgerStart, changed);
  EXPECT_EQ(changed,
            (std::vector<WarningRecord>{{kLedgerPrinter, "0800_0300_0002_0002", "", kLedgerStart, std::nullopt},
                                        {kLedgerPrinter, "", "", kLedgerStart, std::nullopt}}));
}

}  // namespace
}  // namespace vigla
