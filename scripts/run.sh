#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground.
# Arguments are passed to the agent (for example: -open). With --demo first,
# runs it against a simulated printer farm instead (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--demo" ]]; then
  shift
  exec bash scripts/demo.sh "$@"
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target sparvel-vigla
exec ./build/src/app/sparvel-vigla "$@"
