// G-code statistics on any file a printer serves, handed over in pieces of
// the sizes the input's first byte picks, as a data connection does.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "jobfiles/gcode_stats.h"
#include "jobfiles/testing/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  if (size == 0) return 0;
  const size_t piece = size_t{1} << (data[0] % 17);  // 1 byte to 64 KiB
  testing::StringReader reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  const GcodeStats stats = ParseGcode(reader);
  (void)ToSliceInfo(stats);
  return 0;
}
