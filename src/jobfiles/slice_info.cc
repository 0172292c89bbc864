#include "jobfiles/slice_info.h"

#include <re2/re2.h>
#include <zip.h>
#include <cmath>
#include <memory>
#include <pugixml.hpp>

#include "base/log.h"
#include "base/num.h"
#include "jobfiles/zip_source.h"

namespace vigla {
namespace {

constexpr std::string_view kSliceInfoEntry = "Metadata/slice_info.config";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The slice information entry of the archive the source reads, read up to
// kMaxSliceInfoBytes; a read error ends the reading and keeps what came
// before it. The source is freed.
std::optional<std::string> ReadSliceInfoEntry(zip_source_t* source) {
  UniqueZip zip = OpenZip(source);
  if (!zip) return std::nullopt;
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !EndsWith(name, kSliceInfoEntry)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxSliceInfoBytes) return std::nullopt;
    UniqueZipFile file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return std::nullopt;
    std::string data;
    char buf[64 * 1024];
    while (data.size() < kMaxSliceInfoBytes) {
      zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kMaxSliceInfoBytes - data.size());
      zip_int64_t n = zip_fread(file.get(), buf, want);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }
  return std::nullopt;
}

bool HasMetadata(const pugi::xml_node& plate, std::string_view key, std::string_view value) {
  for (pugi::xml_node m : plate.children("metadata")) {
    if (key == m.attribute("key").value() && value == m.attribute("value").value()) return true;
  }
  return false;
}

// The value of the plate's last metadata entry with the key.
std::optional<std::string> MetadataValue(const pugi::xml_node& plate, std::string_view key) {
  std::optional<std::string> value;
  for (pugi::xml_node m : plate.children("metadata")) {
    if (key == m.attribute("key").value()) value = m.attribute("value").value();
  }
  return value;
}

double DecimalOrZero(const char* text) {
  Number n = ParseDecimal(text);
  return n.ok ? n.value : 0;
}

// The plate to read: the last one whose index is plate's decimal text;
// without one, the first plate when the job names no plate or the archive
// holds a single plate without an index.
std::optional<pugi::xml_node> ChoosePlate(const std::vector<pugi::xml_node>& plates, int64_t plate) {
  std::string wanted = std::to_string(plate);
  std::optional<pugi::xml_node> chosen;
  for (const pugi::xml_node& p : plates) {
    if (HasMetadata(p, "index", wanted)) chosen = p;
  }
  if (chosen) return chosen;
  if (plate > 0 && (plates.size() > 1 || MetadataValue(plates.front(), "index").has_value())) return std::nullopt;
  return plates.front();
}

}  // namespace

bool SaneFigures(const SliceInfo& info, std::string_view source) {
  double sum = 0;
  bool sane = std::isfinite(info.total_grams) && info.total_grams >= 0 && info.total_grams <= kMaxJobGrams;
  for (const SliceFilament& f : info.filaments) {
    sane = sane && std::isfinite(f.grams) && f.grams >= 0 && std::isfinite(f.meters) && f.meters >= 0;
    sum += f.grams;
  }
  sane = sane && sum <= kMaxJobGrams;
  if (!sane) Logf("İşin filament değerleri geçersiz (%s), gram bilgisi kullanılmadı", source);
  return sane;
}

int64_t PlateIndex(std::string_view gcode_file) {
  static const RE2 kPattern(R"(plate_(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(gcode_file, kPattern, &digits)) return -1;
  Integer n = ParseInteger(digits);
  return n.ok ? n.value : -1;
}

namespace {

std::optional<SliceInfo> ParseSliceInfoXml(const std::optional<std::string>& xml, int64_t plate) {
  if (!xml) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size())) return std::nullopt;
  std::vector<pugi::xml_node> plates;
  for (pugi::xml_node p : doc.document_element().children("plate")) plates.push_back(p);
  if (plates.empty()) return std::nullopt;
  std::optional<pugi::xml_node> chosen = ChoosePlate(plates, plate);
  if (!chosen) return std::nullopt;

  SliceInfo info;
  if (std::optional<std::string> weight = MetadataValue(*chosen, "weight")) {
    info.total_grams = DecimalOrZero(weight->c_str());
  }
  double sum = 0;
  for (pugi::xml_node f : chosen->children("filament")) {
    double grams = DecimalOrZero(f.attribute("used_g").value());
    if (grams <= 0) continue;
    Integer id = ParseInteger(f.attribute("id").value());
    info.filaments.push_back(SliceFilament{
        .index = id.ok ? id.value : 0,
        .material = f.attribute("type").value(),
        .color_hex = f.attribute("color").value(),
        .grams = grams,
        .meters = DecimalOrZero(f.attribute("used_m").value()),
    });
    sum += grams;
  }
  if (info.filaments.empty()) return std::nullopt;
  if (info.total_grams <= 0) info.total_grams = sum;
  if (!SaneFigures(info, "slice_info")) return std::nullopt;
  return info;
}

}  // namespace

std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int64_t plate) {
  return ParseSliceInfoXml(ReadSliceInfoEntry(MemorySource(archive)), plate);
}

std::optional<SliceInfo> ParseSliceInfoFile(int fd, int64_t plate) {
  return ParseSliceInfoXml(ReadSliceInfoEntry(FileSource(fd)), plate);
}

}  // namespace vigla
