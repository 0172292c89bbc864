#include "monitors/bambu/kept_charge.h"

#include <cmath>

#include "base/json.h"
#include "base/num.h"

namespace vigla {
namespace {

// Texts and numbers the agent wrote; anything else reads as nothing.
double NumberOf(const JsonObject& object, std::string_view name) {
  const Number n = Num(object, name);
  return n.ok && std::isfinite(n.value) ? n.value : 0;
}

std::optional<std::string> OptionalText(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  if (v == nullptr || !v->IsText()) return std::nullopt;
  return v->AsText();
}

std::optional<SliceInfo> ReadFigures(const RunCharge& kept) {
  Result<JsonValue> parsed = ParseJson(kept.figures);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const JsonObject& figures = parsed->AsObject();
  SliceInfo slice;
  slice.total_grams = NumberOf(figures, "total");
  if (const JsonArray* filaments = ArrayMember(figures, "filaments")) {
    for (const JsonValue& value : *filaments) {
      if (!value.IsObject()) return std::nullopt;
      const JsonObject& f = value.AsObject();
      slice.filaments.push_back(SliceFilament{IntegerPart(NumberOf(f, "index")), TextMember(f, "material"),
                                              TextMember(f, "colorHex"), NumberOf(f, "grams"), NumberOf(f, "meters")});
    }
  }
  if (!kept.layers.empty()) {
    slice.layers = DecodeLayerTable(kept.layers);
    if (!slice.layers) return std::nullopt;
  }
  if (!SaneFigures(slice, "defterdeki iş")) return std::nullopt;
  return slice;
}

}  // namespace

RunCharge ChargeOfFigures(std::string printer_key, std::string identity, const SliceInfo& slice) {
  JsonArray filaments;
  for (const SliceFilament& f : slice.filaments) {
    filaments.emplace_back(JsonObject{{"index", f.index},
                                      {"material", f.material},
                                      {"colorHex", f.color_hex},
                                      {"grams", f.grams},
                                      {"meters", f.meters}});
  }
  // Sane figures always make JSON; a failure keeps nothing.
  std::string figures =
      ToJson(JsonObject{{"total", slice.total_grams}, {"filaments", std::move(filaments)}}).value_or("");
  std::string layers = figures.empty() || !slice.layers ? std::string() : EncodeLayerTable(*slice.layers);
  return RunCharge{std::move(printer_key), std::move(identity), std::move(figures), std::move(layers), {}};
}

RunCharge ChargeOfReached(std::string printer_key, std::string identity, const JobCharge::Reached& reached) {
  JsonArray refills;
  for (const Refill& r : reached.refills) {
    refills.emplace_back(
        JsonObject{{"index", r.index}, {"slot", r.slot}, {"layer", r.layer}, {"progress", r.progress}});
  }
  JsonObject object{{"layer", reached.layer}, {"progress", reached.progress}, {"refills", std::move(refills)}};
  if (reached.feeding) object.emplace("feeding", *reached.feeding);
  if (reached.first_feeding) object.emplace("firstFeeding", *reached.first_feeding);
  return RunCharge{std::move(printer_key), std::move(identity), {}, {}, ToJson(object).value_or("")};
}

KeptJobCharge ReadKeptCharge(const RunCharge& kept) {
  KeptJobCharge out;
  if (!kept.figures.empty()) out.slice = ReadFigures(kept);
  Result<JsonValue> parsed = ParseJson(kept.reached);
  if (!parsed || !parsed->IsObject()) return out;
  const JsonObject& reached = parsed->AsObject();
  JobCharge::Reached r;
  r.layer = std::max<int64_t>(0, IntegerPart(NumberOf(reached, "layer")));
  r.progress = std::clamp(NumberOf(reached, "progress"), 0.0, 100.0);
  r.feeding = OptionalText(reached, "feeding");
  r.first_feeding = OptionalText(reached, "firstFeeding");
  if (const JsonArray* refills = ArrayMember(reached, "refills")) {
    for (const JsonValue& value : *refills) {
      if (!value.IsObject()) continue;
      const JsonObject& f = value.AsObject();
      r.refills.push_back(Refill{IntegerPart(NumberOf(f, "index")), TextMember(f, "slot"),
                                 IntegerPart(NumberOf(f, "layer")), NumberOf(f, "progress")});
    }
  }
  out.reached = std::move(r);
  return out;
}

}  // namespace vigla
