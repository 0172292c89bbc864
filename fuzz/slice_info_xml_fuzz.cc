// The slice information XML of a job archive: the input is the entry's
// text, put in an archive as the slicer does; the plate is the one of a
// G-code path ending in the input's first line.
#include <cstdint>
#include <string>
#include <string_view>

#include "jobfiles/slice_info.h"
#include "jobfiles/testing/zip_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  const std::string_view gcode_file = lf == std::string_view::npos ? std::string_view() : text.substr(0, lf);
  if (lf != std::string_view::npos) text.remove_prefix(lf + 1);
  const std::string archive = testing::MakeZip({{"Metadata/slice_info.config", std::string(text)}});
  (void)ParseSliceInfo(archive, PlateIndex(gcode_file));
  return 0;
}
