#include "monitors/summary.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

using namespace std::chrono;

PrinterInfo WorkshopX1C() {
  PrinterInfo p;
  p.name = "Atölye X1C";
  p.kind = "bambu";
  p.ip = "192.168.1.20";
  return p;
}

TEST(SummaryTest, JobValuesWithRoundedGramsAndWholeSeconds) {
  SummaryValues v;
  v.status = "printing";
  v.progress = 42.5;
  v.file = "benchy.gcode";
  v.grams = 12.344;
  v.used_grams = 5.26;
  v.colors = {"#FF0000FF", "#00AE42FF"};
  v.filaments = {{"#FF0000FF", "PLA", 8.26}, {"#00AE42FF", "PETG", 4.04}};
  v.remaining_minutes = 35;
  v.last_seen = WallTime(seconds(1728000000) + milliseconds(900));

  Result<std::string> json = ToJson(BuildSummary("Bambu", WorkshopX1C(), v));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"attention":"","colors":["#FF0000FF","#00AE42FF"],"filaments":[)"
            R"({"colorHex":"#FF0000FF","grams":8.3,"material":"PLA"},)"
            R"({"colorHex":"#00AE42FF","grams":4,"material":"PETG"}],"file":"benchy.gcode",)"
            R"("grams":12.3,"ip":"192.168.1.20","kind":"Bambu","lastSeen":1728000000,)"
            R"("name":"Atölye X1C","offlineReason":"","progress":42.5,"remainingMinutes":35,"status":"printing",)"
            R"("usedGrams":5.3})");
  JsonObject summary = BuildSummary("Bambu", WorkshopX1C(), v);
  EXPECT_TRUE(summary.at("remainingMinutes").IsInteger());
  EXPECT_TRUE(summary.at("lastSeen").IsInteger());
}

TEST(SummaryTest, PrinterNeverSeen) {
  SummaryValues v;
  v.status = "offline";
  JsonObject summary = BuildSummary("Creality", WorkshopX1C(), v);
  EXPECT_EQ(summary.size(), 14u);
  EXPECT_EQ(summary.at("kind"), JsonValue("Creality"));
  EXPECT_EQ(summary.at("lastSeen"), JsonValue(int64_t{0}));
  EXPECT_EQ(summary.at("colors"), JsonValue(JsonArray{}));
  EXPECT_EQ(summary.at("filaments"), JsonValue(JsonArray{}));
  EXPECT_EQ(summary.at("grams"), JsonValue(0.0));
  EXPECT_EQ(summary.at("usedGrams"), JsonValue(0.0));
}

TEST(SummaryTest, TemperaturesAndLayersWhileConnectedAndAsFarAsReported) {
  struct Case {
    const char* status;
    std::optional<double> nozzle;
    std::optional<int64_t> layer;
    std::optional<int64_t> total;
    JsonObject expected;  // the temperature and layer members
  } cases[] = {
      {"printing", 214.56, 12, 230, {{"nozzleTemp", 214.6}, {"bedTemp", 60.0}, {"layer", 12}, {"totalLayers", 230}}},
      {"idle", std::nullopt, 0, 0, {{"bedTemp", 60.0}}},  // no total: no layers
      {"printing",
       21.0,
       std::nullopt,
       70,
       {{"nozzleTemp", 21.0}, {"bedTemp", 60.0}, {"layer", 0}, {"totalLayers", 70}}},
      {"offline", 214.5, 12, 230, {}},  // the last figures of a lost printer are not today's
  };
  for (const Case& c : cases) {
    SummaryValues v;
    v.status = c.status;
    v.nozzle_temp = c.nozzle;
    v.bed_temp = 60;
    v.layer = c.layer;
    v.total_layers = c.total;
    JsonObject summary = BuildSummary("Creality", WorkshopX1C(), v);
    JsonObject shown;
    for (const char* name : {"nozzleTemp", "bedTemp", "layer", "totalLayers"}) {
      if (auto it = summary.find(name); it != summary.end()) shown.insert_or_assign(name, it->second);
    }
    EXPECT_EQ(shown, c.expected) << c.status << " " << c.nozzle.value_or(-1);
  }
}

TEST(SummaryTest, OfflineReasonOnlyWhileOffline) {
  SummaryValues v;
  v.offline_reason = "no_answer";
  v.attention = "Yanıt yok";
  for (const char* status : {"offline", "idle"}) {
    v.status = status;
    JsonObject summary = BuildSummary("Bambu", WorkshopX1C(), v);
    EXPECT_EQ(summary.at("offlineReason"), JsonValue(v.status == "offline" ? "no_answer" : "")) << status;
    EXPECT_EQ(summary.at("attention"), JsonValue("Yanıt yok")) << status;
  }
}

}  // namespace
}  // namespace vigla
