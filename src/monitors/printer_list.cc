#include "monitors/printer_list.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "base/num.h"
#include "base/utf8.h"

namespace vigla {
namespace {

std::string Trimmed(const JsonObject& doc, std::string_view name) {
  return std::string(TrimUnicodeSpace(TextMember(doc, name)));
}

// Documents by their "id" text; a later document with the same id wins.
std::unordered_map<std::string, const JsonObject*> IndexByID(const std::vector<JsonObject>& docs) {
  std::unordered_map<std::string, const JsonObject*> index;
  for (const JsonObject& doc : docs) index.insert_or_assign(TextMember(doc, "id"), &doc);
  return index;
}

// Of two documents of one printer, the one with more of what a connection
// needs is the better one.
int Rank(const JsonObject& doc) {
  return (BoolMember(doc, "isMonitored") ? 4 : 0) + (TextMember(doc, "ipAddress").empty() ? 0 : 2) +
         (TextMember(doc, "accessCode").empty() ? 0 : 1);
}

bool Replaces(const JsonObject& candidate, const JsonObject& chosen) {
  int a = Rank(candidate);
  int b = Rank(chosen);
  return a > b || (a == b && TextMember(candidate, "id") < TextMember(chosen, "id"));
}

double Positive(const JsonObject& doc, std::string_view name, double fallback) {
  Number n = Num(doc, name);
  return n.ok && n.value > 0 && std::isfinite(n.value) ? n.value : fallback;
}

struct Filament {
  double density = kDefaultDensity;
  double diameter = kDefaultDiameter;
};

// An empty id names nothing: a printer without a loaded spool, or a spool
// without a filament type, keeps the defaults rather than taking the
// properties of some document that lacks an id.
Filament LoadedFilament(const JsonObject& printer, const std::unordered_map<std::string, const JsonObject*>& spools,
                        const std::unordered_map<std::string, const JsonObject*>& filament_types) {
  std::string spool_id = TextMember(printer, "loadedSpoolId");
  if (spool_id.empty()) return {};
  auto spool = spools.find(spool_id);
  if (spool == spools.end()) return {};
  std::string type_id = TextMember(*spool->second, "filamentTypeId");
  if (type_id.empty()) return {};
  auto type = filament_types.find(type_id);
  if (type == filament_types.end()) return {};
  return {Positive(*type->second, "density", kDefaultDensity), Positive(*type->second, "diameter", kDefaultDiameter)};
}

std::string DisplayName(const JsonObject& doc) {
  std::string name = Trimmed(doc, "customName");
  if (!name.empty()) return name;
  return std::string(TrimUnicodeSpace(TextMember(doc, "brand") + " " + TextMember(doc, "model")));
}

}  // namespace

std::string Identity(const JsonObject& printer) {
  if (std::string serial = Utf8ToLower(Trimmed(printer, "serialNumber")); !serial.empty()) return "sn:" + serial;
  if (std::string device = Utf8ToLower(Trimmed(printer, "deviceId")); !device.empty()) return "did:" + device;
  if (std::string ip = Trimmed(printer, "ipAddress"); !ip.empty()) {
    return "ip:" + ip + ":" + TextMember(printer, "networkType");
  }
  return "id:" + TextMember(printer, "id") + TextMember(printer, "_id");
}

std::vector<PrinterInfo> BuildPrinterList(const std::vector<JsonObject>& printers,
                                          const std::vector<JsonObject>& filament_types,
                                          const std::vector<JsonObject>& spools) {
  auto types_by_id = IndexByID(filament_types);
  auto spools_by_id = IndexByID(spools);

  std::unordered_map<std::string, const JsonObject*> chosen;
  for (const JsonObject& doc : printers) {
    if (!BoolMember(doc, "isInFarm") || !BoolMember(doc, "isMonitored")) continue;
    std::string network = TextMember(doc, "networkType");
    if (network != kBambuNetworkType && network != kCrealityNetworkType) continue;
    auto [it, inserted] = chosen.try_emplace(Identity(doc), &doc);
    if (!inserted && Replaces(doc, *it->second)) it->second = &doc;
  }

  std::vector<PrinterInfo> list;
  list.reserve(chosen.size());
  for (const auto& [id, doc] : chosen) {
    PrinterInfo p;
    p.ip = Trimmed(*doc, "ipAddress");
    if (p.ip.empty()) continue;
    p.kind = TextMember(*doc, "networkType") == kBambuNetworkType ? kKindBambu : kKindCreality;
    p.access_code = Trimmed(*doc, "accessCode");
    p.serial = Trimmed(*doc, "serialNumber");
    if (p.kind == kKindBambu && (p.access_code.empty() || p.serial.empty())) continue;
    Filament filament = LoadedFilament(*doc, spools_by_id, types_by_id);
    p.density = filament.density;
    p.diameter = filament.diameter;
    p.name = DisplayName(*doc);
    p.id = TextMember(*doc, "id");
    if (p.id.empty()) p.id = TextMember(*doc, "_id");
    list.push_back(std::move(p));
  }

  // Names as a person reads them (İzmir among the i's); equal names by key
  // and id, so that the order does not change from one reload to the next.
  std::vector<std::pair<std::string, PrinterInfo>> keyed;
  keyed.reserve(list.size());
  for (PrinterInfo& p : list) keyed.emplace_back(Utf8ToLower(p.name), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    std::string key_a = a.second.Key();
    std::string key_b = b.second.Key();
    return key_a != key_b ? key_a < key_b : a.second.id < b.second.id;
  });
  list.clear();
  for (auto& [lowered, p] : keyed) list.push_back(std::move(p));
  return list;
}

}  // namespace vigla
