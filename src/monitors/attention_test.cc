#include "monitors/attention.h"

#include <gtest/gtest.h>

#include "monitors/offline_reason.h"

namespace vigla {
namespace {

Event Made(std::string_view type, std::string body) {
  Event event;
  event.type = type;
  event.printer_name = "Atölye X1C";
  event.body = std::move(body);
  return event;
}

TEST(AttentionTest, WhatEachPrinterNeedsFromItsOwner) {
  struct Case {
    const char* what;
    const char* status;
    const char* offline_reason;
    const char* run_event;
    const char* warning;
    std::string expected;
  } cases[] = {
      {"a refused access code", "offline", "access_code_refused", "Filament bitti · Benchy", "HMS 0700_0100_0001_0001",
       std::string(OfflineReasonText(kAccessCodeRefused))},
      {"no attempt has ended yet", "offline", "", "", "", "Bağlanılıyor…"},
      {"a run-out pause", "paused", "", "Filament bitti · Benchy", "", "Filament bitti · Benchy"},
      {"a failed run the agent saw no event of", "failed", "", "", "HMS 0700_0100_0001_0001",
       "Baskı hata verdi · Benchy"},
      {"a stopped run", "stopped", "", "", "", "Baskı durduruldu · Benchy"},
      {"a warning while printing", "printing", "", "Baskı duraklatıldı · Benchy", "HMS 0700_0100_0001_0001",
       "HMS 0700_0100_0001_0001"},
      {"nothing", "idle", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SummaryValues values;
    values.status = c.status;
    values.offline_reason = c.offline_reason;
    values.file = "Benchy";
    SetAttention(values, c.run_event, c.warning);
    EXPECT_EQ(values.attention, c.expected) << c.what;
  }
}

TEST(AttentionTest, TheRunsLastEventWithoutThePrintersName) {
  RunEvents run;
  run.Note({Made(kPrintPaused, "Benchy"), Made(kFilamentOut, "Benchy")}, "Benchy");
  EXPECT_EQ(run.For("Benchy"), "Filament bitti · Benchy");
  run.Note({}, "Benchy");  // a report without events changes nothing
  EXPECT_EQ(run.For("Benchy"), "Filament bitti · Benchy");
  EXPECT_EQ(run.For("Kedi"), "");  // another job's run
  run.Clear();
  EXPECT_EQ(run.For("Benchy"), "");
  run.Note({Made(kPrintError, "")}, "");
  EXPECT_EQ(run.For(""), "Baskı hata verdi");
}

TEST(AttentionTest, EveryReasonHasATextAndUnknownNamesNone) {
  for (std::string_view reason :
       {kAccessCodeRefused, kTlsFailed, kConnectionRefused, kNoAnswer, kClosedByPrinter, kSilent}) {
    EXPECT_FALSE(OfflineReasonText(reason).empty()) << reason;
  }
  EXPECT_EQ(OfflineReasonText(""), "");
  EXPECT_EQ(OfflineReasonText("printer_on_fire"), "");
}

}  // namespace
}  // namespace vigla
