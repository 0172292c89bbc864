#include "events/event.h"

#include <fmt/format.h>

#include "account/crypto.h"

namespace vigla {
namespace {

// Each title is its prefix followed by the printer's name. The name is
// appended as text, so a "%" in it is never read as a format.
struct TitleFormat {
  std::string_view type;
  bool cancelled;
  std::string_view turkish;
  std::string_view english;
};

constexpr TitleFormat kTitles[] = {
    {kPrintFinished, false, "Baskı bitti — ", "Print finished — "},
    {kPrintError, false, "Baskı hata verdi — ", "Print failed — "},
    {kPrintError, true, "Baskı iptal edildi — ", "Print cancelled — "},
    {kPrintPaused, false, "Baskı duraklatıldı — ", "Print paused — "},
    {kFilamentOut, false, "Filament bitti — ", "Filament ran out — "},
    {kHms, false, "Yazıcı uyarısı — ", "Printer warning — "},
    {kSpoolChanged, false, "Makara değişti — ", "Spool changed — "},
};

}  // namespace

std::string EventDocumentID(std::string_view device_id, std::string_view dedup_key, WallTime accepted) {
  using namespace std::chrono;
  const WallTime second = floor<seconds>(accepted);
  // The whole second as FormatRfc3339 writes it ("...:SSZ"), then all nine
  // digits of the fraction, so that the text has one form for every time.
  std::string when = FormatRfc3339(second);
  when.insert(when.size() - 1, fmt::format(".{:09d}", duration_cast<nanoseconds>(accepted - second).count()));
  std::string text;
  text.reserve(device_id.size() + dedup_key.size() + when.size() + 2);
  text.append(device_id).append("\n").append(dedup_key).append("\n").append(when);
  return Sha256Hex(text);
}

std::string Event::Title(std::string_view language) const {
  for (const TitleFormat& format : kTitles) {
    if (format.type != type || format.cancelled != cancelled) continue;
    std::string title(language == "tr" ? format.turkish : format.english);
    title += printer_name;
    return title;
  }
  return printer_name;
}

}  // namespace vigla
