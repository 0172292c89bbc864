#include "panel/history_csv.h"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"

namespace vigla {
namespace {

TEST(HistoryCsvTest, FieldsAreQuotedAndGuardedAgainstFormulas) {
  struct Case {
    std::string text;
    bool from_printer;
    std::string field;
  } cases[] = {
      {"benchy.3mf", true, "benchy.3mf"},
      {"", true, ""},
      {"a;b", true, "\"a;b\""},
      {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
      {"two\nlines", true, "\"two\nlines\""},
      {"cr\rhere", true, "\"cr\rhere\""},
      {"a,b", true, "a,b"},
      {"=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", true, "'+1"},
      {"-2+3", true, "'-2+3"},
      {"@SUM(A1)", true, "'@SUM(A1)"},
      {"=1;2", true, "\"'=1;2\""},
      {"a=1", true, "a=1"},
      {" =1", true, " =1"},
      {"-2", false, "-2"},
      {"Çıkış ğüşöç", true, "Çıkış ğüşöç"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.text, c.from_printer), c.field) << c.text;
}

TEST(HistoryCsvTest, NumbersHaveADecimalComma) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  } cases[] = {
      {12.5, 1, "12,5"},      {0, 1, "0,0"},     {1.005, 2, "1,00"},  {1.5, 2, "1,50"},
      {1234.56, 1, "1234,6"}, {-0.01, 1, "0,0"}, {-3.25, 2, "-3,25"}, {7, 0, "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecimalComma(c.value, c.decimals), c.text) << c.value;
}

TEST(HistoryCsvTest, OneLinePerRunWithABomAHeaderAndCrlf) {
  ScopedTimeZone zone("Europe/Istanbul");                             // UTC+3 all year
  const WallTime start = WallTime(std::chrono::seconds(1735787045));  // 2025-01-02T03:04:05Z
  std::vector<HistoryRun> runs = {
      {.printer_key = "bambu:A",
       .name = "=cmd|'/C calc'!A0",
       .started = start,
       .ended = start + std::chrono::seconds(5400),
       .outcome = "finished",
       .print_seconds = 5400,
       .total_grams = 12.54,
       .filaments = {{"PLA", "#FFFFFF", "0", 10}, {"PETG", "#000000", "1", 2.54}}},
      {.printer_key = "creality:10.0.0.9",
       .name = "gear; v2",
       .started = start,
       .ended = start + std::chrono::seconds(60),
       .outcome = "cancelled",
       .print_seconds = 60,
       .total_grams = 0},
  };
  const std::string csv = HistoryCsv(runs, {{"bambu:A", "-Atölye 1"}});
  EXPECT_EQ(csv,
            "\xEF\xBB\xBFYazıcı;Dosya;Başlangıç;Bitiş;Sonuç;Süre (saat);Gram;Filamentler\r\n"
            "'-Atölye 1;'=cmd|'/C calc'!A0;2025-01-02 06:04;2025-01-02 07:34;Bitti;1,50;12,5;PLA 10,0 g, PETG 2,5 g\r\n"
            "creality:10.0.0.9;\"gear; v2\";2025-01-02 06:04;2025-01-02 06:05;Durduruldu;0,02;0,0;\r\n");
}

TEST(HistoryCsvTest, OutcomesHaveTheirTurkishWords) {
  EXPECT_EQ(OutcomeWord("finished"), "Bitti");
  EXPECT_EQ(OutcomeWord("failed"), "Başarısız");
  EXPECT_EQ(OutcomeWord("cancelled"), "Durduruldu");
  EXPECT_EQ(OutcomeWord("unknown"), "Bilinmiyor");
}

}  // namespace
}  // namespace vigla
