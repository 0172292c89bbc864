// What a Bambu run is charged from, as the job ledger keeps it, read back
// whatever a damaged database holds. The input is the figures, a line feed,
// how far the run got, a line feed, then the table's bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitors/bambu/kept_charge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RunCharge kept{"bambu:01S", "run", {}, {}, {}};
  const size_t figures_end = input.find('\n');
  if (figures_end == std::string_view::npos) return 0;
  kept.figures = input.substr(0, figures_end);
  input.remove_prefix(figures_end + 1);
  const size_t reached_end = input.find('\n');
  if (reached_end == std::string_view::npos) return 0;
  kept.reached = input.substr(0, reached_end);
  kept.layers = input.substr(reached_end + 1);

  const KeptJobCharge read = ReadKeptCharge(kept);
  // What it reads, written again, reads the same.
  RunCharge again = ChargeOfReached("bambu:01S", "run", read.reached);
  if (read.slice) {
    if (!SaneFigures(*read.slice, "fuzz")) std::abort();
    again.figures = ChargeOfFigures("bambu:01S", "run", *read.slice).figures;
    again.layers = ChargeOfFigures("bambu:01S", "run", *read.slice).layers;
  }
  const KeptJobCharge reread = ReadKeptCharge(again);
  if (!(reread.reached == read.reached) || reread.slice != read.slice) std::abort();
  return 0;
}
