#include "events/event.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

Event Titled(std::string_view type, std::string_view printer_name) {
  Event event;
  event.Type = type;
  event.PrinterName = printer_name;
  return event;
}

TEST(EventTitleTest, EveryTypeInBothLanguages) {
  struct Case {
    std::string_view type;
    const char* turkish;
    const char* english;
  };
  const Case cases[] = {
      {kPrintFinished, "Baskı bitti — Atölye", "Print finished — Atölye"},
      {kPrintError, "Baskı hata verdi — Atölye", "Print failed — Atölye"},
      {kPrintPaused, "Baskı duraklatıldı — Atölye", "Print paused — Atölye"},
      {kFilamentOut, "Filament bitti — Atölye", "Filament ran out — Atölye"},
      {kHms, "Yazıcı uyarısı — Atölye", "Printer warning — Atölye"},
      {kSpoolChanged, "Makara değişti — Atölye", "Spool changed — Atölye"},
  };
  for (const Case& c : cases) {
    Event event = Titled(c.type, "Atölye");
    EXPECT_EQ(event.Title("tr"), c.turkish) << c.type;
    // Only the exact text "tr" chooses Turkish.
    for (const char* language : {"en", "de", "TR", "", "tr "}) {
      EXPECT_EQ(event.Title(language), c.english) << c.type << " in " << language;
    }
  }
}

TEST(EventTitleTest, DashIsAnEmDashBetweenSpaces) {
  Event event = Titled("print_finished", "X");
  EXPECT_EQ(event.Title("en"), "Print finished \xE2\x80\x94 X");
}

TEST(EventTitleTest, UnknownTypeIsTheBarePrinterName) {
  for (const char* type : {"", "print_started", "PRINT_FINISHED"}) {
    Event event = Titled(type, "Ender %s");
    EXPECT_EQ(event.Title("tr"), "Ender %s") << type;
    EXPECT_EQ(event.Title("en"), "Ender %s") << type;
  }
}

TEST(EventTitleTest, PercentInTheNameIsText) {
  for (const char* name : {"100%", "%s %d %n %x", "%%", "%1$s %*d"}) {
    Event event = Titled("print_error", name);
    EXPECT_EQ(event.Title("tr"), std::string("Baskı hata verdi — ") + name);
    EXPECT_EQ(event.Title("en"), std::string("Print failed — ") + name);
  }
}

TEST(EventTitleTest, EmptyNameLeavesTheTrailingSpace) {
  Event event = Titled("hms", "");
  EXPECT_EQ(event.Title("tr"), "Yazıcı uyarısı — ");
}

}  // namespace
}  // namespace vigla
