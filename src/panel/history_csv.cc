#include "panel/history_csv.h"

#include <fmt/format.h>

#include <cmath>

#include "base/wall_time.h"

namespace vigla {
namespace {

std::string LocalMinuteText(WallTime t) {
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string FilamentsText(const HistoryRun& run) {
  std::string out;
  for (const RunFilament& filament : run.filaments) {
    if (!out.empty()) out += ", ";
    out += filament.material.empty() ? std::string("?") : filament.material;
    out += " " + DecimalComma(filament.grams, 1) + " g";
  }
  return out;
}

}  // namespace

std::string CsvField(std::string_view text, bool from_printer) {
  std::string field;
  if (from_printer && !text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) {
    field += '\'';
  }
  field += text;
  if (field.find_first_of(";\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string DecimalComma(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // A value that rounds to zero is written without a sign.
  if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  if (size_t point = text.find('.'); point != std::string::npos) text[point] = ',';
  return text;
}

std::string_view OutcomeWord(std::string_view outcome) {
  if (outcome == "finished") return "Bitti";
  if (outcome == "failed") return "Başarısız";
  if (outcome == "cancelled") return "Durduruldu";
  return "Bilinmiyor";
}

std::string HistoryCsv(const std::vector<HistoryRun>& runs, const std::map<std::string, std::string>& names) {
  std::string out = "\xEF\xBB\xBF";
  out += "Yazıcı;Dosya;Başlangıç;Bitiş;Sonuç;Süre (saat);Gram;Filamentler\r\n";
  for (const HistoryRun& run : runs) {
    auto name = names.find(run.printer_key);
    const std::string& printer = name == names.end() || name->second.empty() ? run.printer_key : name->second;
    out += CsvField(printer, true) + ';';
    out += CsvField(run.name, true) + ';';
    out += LocalMinuteText(run.started) + ';';
    out += LocalMinuteText(run.ended) + ';';
    out += std::string(OutcomeWord(run.outcome)) + ';';
    out += DecimalComma(static_cast<double>(run.print_seconds) / 3600.0, 2) + ';';
    out += DecimalComma(run.total_grams, 1) + ';';
    out += CsvField(FilamentsText(run), true) + "\r\n";
  }
  return out;
}

}  // namespace vigla
