#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground.
# Arguments are passed to the agent (for example: -open).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGLA_BUILD_TESTS=OFF -DVIGLA_BUILD_BENCH=OFF
cmake --build build --target sparvel-vigla
exec ./build/src/app/sparvel-vigla "$@"
