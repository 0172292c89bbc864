#!/usr/bin/env bash
# Runs the farm scale benchmark: one agent against 500 simulated Bambu Lab
# and 500 Creality printers for 3 minutes, and prints its figures beside the
# broker's and the goals. Arguments go to the benchmark; a short run:
#
#   bench/farm_scale.sh --seconds 60 --bambu 50 --creality 50
#
# Needs root: the simulated printers listen on the printers' own ports.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "The benchmark needs root: its simulated printers listen on ports 8883, 990 and 9999." >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGLA_BUILD_BENCH=ON
cmake --build build --target farm_scale_bench
exec ./build/bench/farm_scale_bench "$@"
