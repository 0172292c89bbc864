// A job archive as the printer serves it: followed in pieces as it
// downloads, then the ZIP, its entries, the slice information inside for
// the first plate, and the plate's own G-code.
#include <cstdint>
#include <string>
#include <string_view>

#include "jobfiles/plate_gcode.h"
#include "jobfiles/plate_stream.h"
#include "jobfiles/slice_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  JobArchive archive;
  archive.bytes.assign(reinterpret_cast<const char*>(data), size);
  archive.size = size;
  PlateStreamer streamer(-1);
  const std::string_view bytes(archive.bytes);
  for (size_t at = 0; at < bytes.size(); at += 4096) streamer.Feed(bytes.substr(at, 4096));
  archive.plate = std::move(streamer).Take();
  std::optional<SliceInfo> info = ParseSliceInfo(archive.bytes, -1);
  if (info) AddPlateLayers(*info, archive, -1, {});
  return 0;
}
