#!/usr/bin/env bash
# Runs the agent against a simulated printer farm on this machine: 3 Bambu
# Lab and 2 Creality printers on loopback addresses, playing jobs with
# pauses, run-outs, spool changes, warnings and failures. Within a minute
# the panel at http://127.0.0.1:8765/ shows them printing and finishing, and
# their events; no printer and no account are needed.
#
# Needs root: the simulated printers listen on the ports the agent expects.
# Arguments go to the agent (for example: -open). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "The demo needs root: its simulated printers listen on ports 8883, 990 and 9999." >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target sparvel-vigla vigla-farm

# The demo agent keeps its data apart from an installed agent's, and its
# panel listens on loopback only, so it asks for no panel password.
demo="$PWD/build/demo"
mkdir -p "$demo"
if [[ ! -f "$demo/data/settings.json" ]]; then
  (umask 077 && mkdir -p "$demo/data" && echo '{"panelHost": "127.0.0.1"}' > "$demo/data/settings.json")
fi
rm -f "$demo/printers.json"

./build/tools/farm/vigla-farm --bambu 3 --creality 2 --long-jobs --printers-file "$demo/printers.json" > "$demo/farm.log" 2>&1 &
farm=$!
trap 'kill -TERM "$farm" 2>/dev/null || true; wait "$farm" 2>/dev/null || true' EXIT
# The farm writes the printers file once every printer listens.
until [[ -s "$demo/printers.json" ]]; do
  if ! kill -0 "$farm" 2>/dev/null; then
    cat "$demo/farm.log" >&2
    exit 1
  fi
  sleep 0.2
done
echo "Printer farm ready (what the printers do: $demo/farm.log)"
echo "Panel: http://127.0.0.1:8765/"
VIGLA_DATA_DIR="$demo/data" VIGLA_DEV_PRINTERS_JSON="$demo/printers.json" ./build/src/app/sparvel-vigla "$@"
