// A table of grams by layer as the job ledger keeps it: the bytes of a run
// read back, whatever a damaged database holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobfiles/layer_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<LayerTable> table = DecodeLayerTable(bytes);
  if (!table) return 0;
  // What it reads is what it would write.
  if (EncodeLayerTable(*table) != bytes) std::abort();
  for (int64_t f : table->filaments) {
    double last = 0;
    for (int64_t layer : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1000}, int64_t{1} << 40}) {
      const double g = *table->GramsAt(f, layer);
      if (!(g >= last)) std::abort();  // never falls, never NaN
      last = g;
    }
  }
  return 0;
}
