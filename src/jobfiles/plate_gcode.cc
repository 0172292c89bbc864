#include "jobfiles/plate_gcode.h"

#include <re2/re2.h>
#include <string>

#include "jobfiles/zip_source.h"

namespace vigla {
namespace {

// Reads an archive entry as it inflates; remembers whether it failed, so
// that a damaged entry gives no figures rather than those of its first part.
class EntryReader : public ByteReader {
 public:
  explicit EntryReader(zip_file_t* file) : file_(file) {}
  Result<size_t> Read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(file_, buf, n);
    if (got < 0 || static_cast<uint64_t>(got) > kMaxPlateGcodeBytes - read_) {
      failed_ = true;
      return Error(ErrorCode::kIo, "arşiv girdisi okunamadı");
    }
    read_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  bool Failed() const { return failed_; }

 private:
  zip_file_t* file_;
  uint64_t read_ = 0;
  bool failed_ = false;
};

// The index of the plate's G-code entry; none when missing, and for an
// unknown plate when the archive holds other than one.
std::optional<zip_uint64_t> PlateEntry(zip_t* zip, int64_t plate) {
  if (plate > 0) {
    const std::string name = "Metadata/plate_" + std::to_string(plate) + ".gcode";
    zip_int64_t i = zip_name_locate(zip, name.c_str(), ZIP_FL_ENC_RAW);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }
  static const RE2 kPlate(R"(Metadata/plate_\d+\.gcode)");
  std::optional<zip_uint64_t> found;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !RE2::FullMatch(name, kPlate)) continue;
    if (found) return std::nullopt;
    found = static_cast<zip_uint64_t>(i);
  }
  return found;
}

// The archive's directory names the entry that went by during the download.
bool SameEntry(zip_t* zip, zip_uint64_t entry, const StreamedPlate& streamed) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, entry, ZIP_FL_ENC_RAW, &st) != 0) return false;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
  return (st.valid & kNeeded) == kNeeded && streamed.name == st.name && streamed.size == st.size &&
         streamed.compressed == st.comp_size && streamed.crc == st.crc;
}

}  // namespace

std::optional<GcodeStats> ParsePlateGcode(const JobArchive& archive, int64_t plate) {
  UniqueZip zip = OpenZip(archive.file.Get() >= 0 ? FileSource(archive.file.Get()) : MemorySource(archive.bytes));
  if (!zip) return std::nullopt;
  std::optional<zip_uint64_t> entry = PlateEntry(zip.get(), plate);
  if (!entry) return std::nullopt;
  if (archive.plate && SameEntry(zip.get(), *entry, *archive.plate)) return archive.plate->stats;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.get(), *entry, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPlateGcodeBytes) return std::nullopt;
  UniqueZipFile file(zip_fopen_index(zip.get(), *entry, 0));
  if (!file) return std::nullopt;
  EntryReader reader(file.get());
  GcodeStats stats = ParseGcode(reader);
  if (reader.Failed()) return std::nullopt;
  return stats;
}

void AddPlateLayers(SliceInfo& info, const JobArchive& archive, int64_t plate, const FilamentDefaults& defaults) {
  std::optional<GcodeStats> stats = ParsePlateGcode(archive, plate);
  if (!stats) return;
  std::optional<SliceInfo> from_gcode = ToSliceInfo(*stats, defaults);
  if (!from_gcode || !from_gcode->layers) return;
  LayerTable table = std::move(*from_gcode->layers);
  for (const SliceFilament& f : info.filaments) table.ScaleColumn(f.index, f.grams);
  info.layers = std::move(table);
}

}  // namespace vigla
