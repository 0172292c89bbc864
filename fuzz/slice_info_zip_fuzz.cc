// A job archive as the printer serves it: the ZIP, its entries, the slice
// information inside for the first plate, and the plate's own G-code.
#include <cstdint>
#include <string>

#include "jobfiles/plate_gcode.h"
#include "jobfiles/slice_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  JobArchive archive;
  archive.bytes.assign(reinterpret_cast<const char*>(data), size);
  archive.size = size;
  std::optional<SliceInfo> info = ParseSliceInfo(archive.bytes, -1);
  if (info) AddPlateLayers(*info, archive, -1, {});
  return 0;
}
