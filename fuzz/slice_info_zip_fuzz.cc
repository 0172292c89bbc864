// A job archive as the printer serves it: the ZIP, its entries and the
// slice information inside, for the first plate.
#include <cstdint>
#include <string_view>

#include "jobfiles/slice_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  (void)ParseSliceInfo(std::string_view(reinterpret_cast<const char*>(data), size), -1);
  return 0;
}
