/*
 * Checks how AMS units and trays become slot keys, occupancy bits, display labels and mapping
 * lists. Small JSON texts cover the odd ids and malformed fields, and captured printer reports
 * confirm the same bit layout on real data. The tests are independent of each other, and the
 * tables print the failing input because their cases share one assertion.
 */
#include "monitors/bambu/ams.h"

#include <gtest/gtest.h>

#include "monitors/bambu/state_of.h"
#include "tools/bambu_sim/reports.h"

namespace vigla {
namespace {

BambuAms RealAms(const char* report) { return StateOf(sim::LoadReport(report)).ams; }

TEST(ExistSlotsTest, ReadsEachTrayFromItsUnitsBits) {
  // Keys are 4 × unit + tray, while the bit read depends on the unit's range. "A0" sets bits 5 and
  // 7, so unit 1 finds tray 1 present (bit 5) and tray 2 absent (bit 6). The last case holds both
  // ids at 2^53 in size: the key is 4 × 2^53 − 2^53 = 27021597764222976, and the bit falls below
  // 0, which reads as empty.
  struct Case {
    const char* ams;
    std::map<std::string, bool> want;
  } cases[] = {
      {R"({"tray_exist_bits":"3","ams":[{"id":"0","tray":[{"id":"0"},{"id":"1"},{"id":"2"},{"id":"3"}]}]})",
       {{"0", true}, {"1", true}, {"2", false}, {"3", false}}},
      // Unit 1 owns bits 4 to 7.
      {R"({"tray_exist_bits":"A0","ams":[{"id":1,"tray":[{"id":1},{"id":2}]}]})", {{"5", true}, {"6", false}}},
      // Units from id 16 on read from bit 24.
      {R"({"tray_exist_bits":"5000000","ams":[{"id":"16","tray":[{"id":"0"},{"id":"1"},{"id":"2"},{"id":"3"}]}]})",
       {{"64", true}, {"65", false}, {"66", true}, {"67", false}}},
      // An AMS HT (id 128 + k, one tray) reads bit 16 + k.
      {R"({"tray_exist_bits":"10000","ams":[{"id":"128","tray":[{"id":"0"}]}]})", {{"512", true}}},
      {R"({"tray_exist_bits":"20000","ams":[{"id":"128","tray":[{"id":"0"}]},{"id":"129","tray":[{"id":"0"}]}]})",
       {{"512", false}, {"516", true}}},
      {R"({"tray_exist_bits":"ffff","ams":[{"id":"128","tray":[{"id":"0"}]}]})", {{"512", false}}},
      // Ids that are not numeric are skipped, fractions dropped.
      {R"({"tray_exist_bits":"f","ams":[{"id":"x","tray":[{"id":"0"}]},{"id":0.9,"tray":[{"id":"1.5"},{"id":true},{}]},7]})",
       {{"1", true}}},
      {R"({"tray_exist_bits":"F","ams":[{"id":"0","tray":[{"id":"-1"}]}]})", {{"-1", false}}},
      {R"({"tray_exist_bits":"g","ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"tray_exist_bits":"0x1","ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"tray_exist_bits":"","ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"tray_exist_bits":"10000000000000000","ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"tray_exist_bits":15,"ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"ams":[{"id":"0","tray":[{"id":"0"}]}]})", {}},
      {R"({"tray_exist_bits":"1","ams":[{"id":1e300,"tray":[{"id":-1e300}]}]})", {{"27021597764222976", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExistSlots(AmsOf(c.ams)), c.want) << c.ams;
}

TEST(ExistSlotsTest, ReadsARealFourUnitReport) {
  std::map<std::string, bool> slots = ExistSlots(RealAms("bambu_x1c_pushall_finish_4ams_mapping.json"));
  std::map<std::string, bool> want;
  // Slots 0 to 11 are units 0 to 2 with four trays each, so slot 8 reads bit 8, the one clear bit
  // among them.
  for (int slot = 0; slot < 12; ++slot) want[std::to_string(slot)] = slot != 8;  // unit 2 tray 0 is empty
  want["512"] = true;                                                            // the AMS HT, at bit 16
  EXPECT_EQ(slots, want);
}

TEST(TaggedSlotsTest, OnlyTraysWithAnIdentifierBesidesZeros) {
  EXPECT_EQ(TaggedSlots(RealAms("bambu_x1_delta_ams_partial.json")), std::set<std::string>{"0"});
  // Unit 1 tray 2 gives 4 + 2 = "6"; a numeric tray_uuid has no text and so no tag. The second
  // unit and its tray lack ids, which count as 0 here and give "0", where ExistSlots would skip
  // them.
  EXPECT_EQ(TaggedSlots(AmsOf(R"({"ams":[{"id":"1","tray":[{"id":"2","tray_uuid":"00A0"},{"id":"3","tray_uuid":5}]},
                                        {"tray":[{"tray_uuid":"1"}]}]})")),
            (std::set<std::string>{"0", "6"}));
}

TEST(SlotLabelTest, NamesTheUnitByItsPlaceAndTheTrayFromOne) {
  const char* two_units = R"({"ams":[{"id":"0"},{"id":"1"}]})";
  const char* five_units = R"({"ams":[{"id":"0"},{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"}]})";
  // "17" splits into unit 4 and tray 1: place 4 is past the letters, so the label is "5" followed
  // by "2". An element that is not an object still takes up a place, which is why the repeated
  // unit 1 ends at "C".
  struct Case {
    const char* slot;
    const char* ams;
    const char* want;
  } cases[] = {
      {"5", two_units, "B2"},
      {"0", two_units, "A1"},
      {"ext254", two_units, "Harici"},
      {"", two_units, "Harici"},
      {"17", five_units, "52"},
      {"15", five_units, "D4"},
      // The unit's place in the list decides, the last match winning.
      {"1", R"({"ams":[{"id":"1"},{"id":"0"}]})", "B2"},
      {"4", R"({"ams":[{"id":"1"},"x",{"id":"1"}]})", "C1"},
      // No unit with that id: the id stands for the place.
      {"9", R"({})", "C2"},
      {"+6", two_units, "B3"},
  };
  for (const Case& c : cases) EXPECT_EQ(SlotLabel(c.slot, AmsOf(c.ams)), c.want) << c.slot << " " << c.ams;
}

TEST(TrayIDFromMappingTest, TurnsMappingElementsIntoSlotKeys) {
  // 258 is 1 × 256 + 2, hence 4 + 2 = "6", and 32768 is unit 128, hence "512". 65535 would also
  // divide into unit 255, so it has to be ruled out before the external spool is considered.
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "0"},       {3, "3"},          {254, "ext254"},   {255, "ext254"}, {258, "6"}, {259, "7"},   {513, "9"},
      {32768, "512"}, {65024, "ext254"}, {65280, "ext254"}, {65535, ""},     {-1, ""},   {253, "253"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayIDFromMapping(c.v), c.want) << c.v;
}

TEST(AmsMappingTest, PrefersANonEmptyMapping) {
  // A null element becomes 0 instead of being dropped, because an element's position tells which
  // filament it feeds.
  EXPECT_EQ(AmsMapping(StateOf(R"({"mapping":[258,"3",1.9,null],"ams_mapping":[1]})")),
            (std::vector<int64_t>{258, 3, 1, 0}));
  EXPECT_EQ(AmsMapping(StateOf(R"({"mapping":[],"ams_mapping":[0,1]})")), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(AmsMapping(StateOf(R"({"mapping":5,"ams_mapping":[4]})")), (std::vector<int64_t>{4}));
  EXPECT_TRUE(AmsMapping(StateOf(R"({"mapping":[]})")).empty());
}

}  // namespace
}  // namespace vigla
