#include "panel/history_reply.h"

#include <limits>
#include <map>
#include <set>

#include "base/json.h"
#include "base/wall_time.h"
#include "core/supervisor.h"
#include "panel/history_csv.h"

namespace vigla {
namespace {

const std::string& PrinterNameOf(const std::map<std::string, std::string>& names, const std::string& key) {
  auto found = names.find(key);
  return found == names.end() || found->second.empty() ? key : found->second;
}

JsonValue GramsJson(const std::vector<std::pair<std::string, double>>& by_material) {
  JsonArray out;
  for (const auto& [material, grams] : by_material) {
    out.emplace_back(JsonObject{{"material", JsonValue(material)}, {"grams", JsonValue(grams)}});
  }
  return JsonValue(std::move(out));
}

JsonValue SpanJson(const PrinterTotals* totals) {
  if (totals == nullptr) {
    return JsonValue(JsonObject{{"runs", JsonValue(int64_t{0})},
                                {"finishedShare", JsonValue(0.0)},
                                {"printHours", JsonValue(0.0)},
                                {"grams", JsonValue(JsonArray{})}});
  }
  const double share = totals->runs > 0 ? static_cast<double>(totals->finished) / static_cast<double>(totals->runs) : 0;
  return JsonValue(JsonObject{{"runs", JsonValue(totals->runs)},
                              {"finishedShare", JsonValue(share)},
                              {"printHours", JsonValue(static_cast<double>(totals->print_seconds) / 3600.0)},
                              {"grams", GramsJson(totals->grams)}});
}

const PrinterTotals* FindTotals(const std::vector<PrinterTotals>& all, const std::string& key) {
  for (const PrinterTotals& totals : all) {
    if (totals.printer_key == key) return &totals;
  }
  return nullptr;
}

JsonValue RunJson(const HistoryRun& run, const std::map<std::string, std::string>& names) {
  JsonArray filaments;
  for (const RunFilament& filament : run.filaments) {
    filaments.emplace_back(JsonObject{{"material", JsonValue(filament.material)},
                                      {"color", JsonValue(filament.color)},
                                      {"slot", JsonValue(filament.slot)},
                                      {"grams", JsonValue(filament.grams)}});
  }
  return JsonValue(JsonObject{{"printer", JsonValue(run.printer_key)},
                              {"printerName", JsonValue(PrinterNameOf(names, run.printer_key))},
                              {"file", JsonValue(run.name)},
                              {"start", JsonValue(UnixSeconds(run.started))},
                              {"end", JsonValue(UnixSeconds(run.ended))},
                              {"outcome", JsonValue(run.outcome)},
                              {"printSeconds", JsonValue(run.print_seconds)},
                              {"grams", JsonValue(run.total_grams)},
                              {"filaments", JsonValue(std::move(filaments))}});
}

}  // namespace

Result<std::string> HistoryJson(Supervisor& sup, const HistoryQuery& query, WallTime now) {
  RunHistory& history = sup.History();
  Result<HistoryPage> page = history.Runs(query.filter, query.offset, query.limit);
  if (!page) return page.error();
  Result<std::vector<PrinterTotals>> week = history.Totals(now - std::chrono::hours(24 * 7));
  if (!week) return week.error();
  Result<std::vector<PrinterTotals>> month = history.Totals(now - std::chrono::hours(24 * 30));
  if (!month) return month.error();
  const std::map<std::string, std::string> names = sup.PrinterNames();

  JsonArray runs;
  for (const HistoryRun& run : page->runs) runs.push_back(RunJson(run, names));
  JsonArray totals;
  for (const PrinterTotals& printer : *month) {
    totals.emplace_back(JsonObject{{"printer", JsonValue(printer.printer_key)},
                                   {"printerName", JsonValue(PrinterNameOf(names, printer.printer_key))},
                                   {"days7", SpanJson(FindTotals(*week, printer.printer_key))},
                                   {"days30", SpanJson(&printer)}});
  }
  // The filter offers the watched printers and those that ran this month.
  std::set<std::string> keys;
  for (const auto& [key, name] : names) keys.insert(key);
  for (const PrinterTotals& printer : *month) keys.insert(printer.printer_key);
  JsonArray printers;
  for (const std::string& key : keys) {
    printers.emplace_back(JsonObject{{"key", JsonValue(key)}, {"name", JsonValue(PrinterNameOf(names, key))}});
  }
  return ToJson(JsonValue(JsonObject{{"runs", JsonValue(std::move(runs))},
                                     {"total", JsonValue(page->total)},
                                     {"offset", JsonValue(query.offset)},
                                     {"limit", JsonValue(query.limit)},
                                     {"totals", JsonValue(std::move(totals))},
                                     {"printers", JsonValue(std::move(printers))}}));
}

Result<std::string> HistoryCsvText(Supervisor& sup, const RunFilter& filter) {
  Result<HistoryPage> page = sup.History().Runs(filter, 0, std::numeric_limits<int64_t>::max());
  if (!page) return page.error();
  return HistoryCsv(page->runs, sup.PrinterNames());
}

}  // namespace vigla
