/*
 * Pins event titles and document ids to exact expected text. The title tests build their events
 * through Titled, which fills in just the type and the printer name, and compare Title for several
 * language codes. The id test compares EventDocumentID with digests computed outside this program,
 * so a change to the hashed text or its layout shows up here.
 */
#include "events/event.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

Event Titled(std::string_view type, std::string_view printer_name) {
  Event event;
  event.type = type;
  event.printer_name = printer_name;
  return event;
}

TEST(EventTitleTest, EveryTypeInBothLanguages) {
  struct Case {
    std::string_view type;
    const char* turkish;
    const char* english;
  };
  // One printer name runs through the whole table, so the rows differ only in the phrase before
  // the dash.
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
  // The dash is spelled as its three UTF-8 bytes, so the check does not depend on how this source
  // is encoded. The space after \x94 also ends the hex escape.
  EXPECT_EQ(event.Title("en"), "Print finished \xE2\x80\x94 X");
}

TEST(EventTitleTest, UnknownTypeIsTheBarePrinterName) {
  // Types match exactly: the upper-case spelling of a known type counts as unknown.
  for (const char* type : {"", "print_started", "PRINT_FINISHED"}) {
    Event event = Titled(type, "Ender %s");
    EXPECT_EQ(event.Title("tr"), "Ender %s") << type;
    EXPECT_EQ(event.Title("en"), "Ender %s") << type;
  }
}

TEST(EventTitleTest, PercentInTheNameIsText) {
  // Used as a printf format, these names would ask for arguments that do not exist or, like "%%",
  // shrink to one sign.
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

TEST(EventDocumentIdTest, HashOfDeviceKeyAndAcceptanceTime) {
  using namespace std::chrono;
  const WallTime accepted = WallTime(seconds(1700000000)) + milliseconds(120);
  // Digests of "device-A\n<key>\n<time with nine fractional digits>", made
  // with Python's hashlib.
  EXPECT_EQ(EventDocumentID("device-A", "bambu:01S|finish|42", accepted),
            "75cb6367f6e7a681b72719a1e0583fab5cc13857f3a488645a1ef2395ae7c537");
  // 120 ms plus 3456789 ns is 0.123456789 s, so all nine fractional digits carry a value, where
  // the case above ends in zeros.
  EXPECT_EQ(EventDocumentID("device-A", "", accepted + nanoseconds(3456789)),
            "f324c362f8c64a25557a92321c41b5f49aed29f512c095af0c94e4c6ccee935e");
  // The same key accepted again a week later is another document.
  EXPECT_EQ(EventDocumentID("device-A", "bambu:01S|finish|42", WallTime(seconds(1700000000 + 7 * 86400))),
            "d49c95ed0cfe46948ab733dc91cb7af23abaac67dd4e482e7e31d55a1687364e");
}

}  // namespace
}  // namespace vigla
