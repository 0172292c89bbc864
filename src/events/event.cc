#include "events/event.h"

namespace vigla {
namespace {

// Each title is its prefix followed by the printer's name. The name is
// appended as text, so a "%" in it is never read as a format.
struct TitleFormat {
  std::string_view type;
  std::string_view turkish;
  std::string_view english;
};

constexpr TitleFormat kTitles[] = {
    {kPrintFinished, "Baskı bitti — ", "Print finished — "},
    {kPrintError, "Baskı hata verdi — ", "Print failed — "},
    {kPrintPaused, "Baskı duraklatıldı — ", "Print paused — "},
    {kFilamentOut, "Filament bitti — ", "Filament ran out — "},
    {kHms, "Yazıcı uyarısı — ", "Printer warning — "},
    {kSpoolChanged, "Makara değişti — ", "Spool changed — "},
};

}  // namespace

std::string Event::Title(std::string_view language) const {
  for (const TitleFormat& format : kTitles) {
    if (format.type != Type) continue;
    std::string title(language == "tr" ? format.turkish : format.english);
    title += PrinterName;
    return title;
  }
  return PrinterName;
}

}  // namespace vigla
