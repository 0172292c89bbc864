#include "monitors/bambu/kept_charge.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

SliceInfo TwoFilaments() {
  SliceInfo info;
  info.total_grams = 12.75;
  info.filaments = {{1, "PLA", "#FFFFFF", 10.5, 3.52}, {3, "PETG", "#00FF00", 2.25, 0.7}};
  LayerTableBuilder table({1, 3});
  table.EndLayer(1, {4.25, 0});
  table.EndLayer(2, {10.5, 2.25});
  info.layers = std::move(table).Take();
  return info;
}

const JobCharge::Reached kReached{48, 25, "1", "0", {{1, "1", 40, 21.5}}};

TEST(KeptChargeTest, FiguresAndHowFarARunGotReadBackAsTheyWere) {
  const SliceInfo info = TwoFilaments();
  RunCharge kept = ChargeOfFigures("bambu:01S", "run", info);
  EXPECT_EQ(kept.printer_key, "bambu:01S");
  EXPECT_EQ(kept.identity, "run");
  EXPECT_TRUE(kept.reached.empty());
  kept.reached = ChargeOfReached("bambu:01S", "run", kReached).reached;
  const KeptJobCharge read = ReadKeptCharge(kept);
  EXPECT_EQ(read.slice, info);
  EXPECT_EQ(read.reached, kReached);

  // A job without a table keeps none; a run that never fed keeps no slot.
  SliceInfo plain = info;
  plain.layers.reset();
  const JobCharge::Reached bare{3, 7.5, std::nullopt, std::nullopt, {}};
  RunCharge plain_kept = ChargeOfFigures("k", "r", plain);
  plain_kept.reached = ChargeOfReached("k", "r", bare).reached;
  EXPECT_TRUE(plain_kept.layers.empty());
  EXPECT_EQ(ReadKeptCharge(plain_kept).slice, plain);
  EXPECT_EQ(ReadKeptCharge(plain_kept).reached, bare);
}

// The ledger is a file on a card that may be damaged: what does not read
// is not kept, and the run is charged as if the agent had just met it.
TEST(KeptChargeTest, WhatDoesNotReadCountsAsNotKept) {
  TempDir dir;
  SetupLog(JoinPath(dir.Path(), "vigla.log"));
  const RunCharge good = [] {
    RunCharge c = ChargeOfFigures("k", "r", TwoFilaments());
    c.reached = ChargeOfReached("k", "r", kReached).reached;
    return c;
  }();
  struct Case {
    const char* name;
    RunCharge charge;
    bool slice;
    bool reached;
  } cases[] = {
      {"nothing kept", RunCharge{"k", "r", "", "", ""}, false, false},
      {"figures that are not JSON", RunCharge{"k", "r", "{\"total\":", good.layers, good.reached}, false, true},
      {"a table cut short", RunCharge{"k", "r", good.figures, good.layers.substr(0, 9), good.reached}, false, true},
      {"grams past any job", RunCharge{"k", "r", R"({"total":1e9,"filaments":[]})", "", good.reached}, false, true},
      {"a filament that is not an object", RunCharge{"k", "r", R"({"total":1,"filaments":[1]})", "", ""}, false, false},
      {"how far, not JSON", RunCharge{"k", "r", good.figures, good.layers, "[1,"}, true, false},
  };
  for (const Case& c : cases) {
    const KeptJobCharge read = ReadKeptCharge(c.charge);
    EXPECT_EQ(read.slice.has_value(), c.slice) << c.name;
    EXPECT_EQ(read.reached == kReached, c.reached) << c.name;
    if (!c.reached) EXPECT_EQ(read.reached, JobCharge::Reached{}) << c.name;
  }
}

}  // namespace
}  // namespace vigla
