#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised
# build, once in a clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer that also builds and runs the fuzz targets, and
# once under ThreadSanitizer in a clang build that also treats its
# thread-safety analysis as errors. The suites of a build run side by side
# (each test takes free ports and its own temporary folders); a build in
# which ctest finds no tests fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Debian 12's own Node.js (18) is too old for these packages; the machine's
# Node.js 20 or newer and its npm are used.
if ! command -v npm > /dev/null || (( $(node -p 'process.versions.node.split(".")[0]') < 20 )); then
  echo "The tests need Node.js 20 or newer with npm (for the Firebase Auth emulator and playwright-core)." >&2
  exit 1
fi

# npm packages of the tests: the Firebase Auth emulator that the account
# tests run (firebase-tools) and the driver of Debian's chromium for the
# panel page (playwright-core). Each folder is reinstalled only when its lock
# file changed; install scripts are not run.
for npm_dir in tests/emulators tests/browser; do
  if ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vigla-lock"; then
    echo "== npm ci ($npm_dir)"
    npm ci --prefix "$npm_dir" --ignore-scripts --no-audit --no-fund
    cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vigla-lock"
  fi
done

jobs=$(nproc)
# Each stage says how long it took, so a slow one shows where the time goes.
stage() {
  if [[ -n "${stage_name:-}" ]]; then echo "== $stage_name took $(( SECONDS - stage_start )) s"; fi
  stage_name="$1" stage_start=$SECONDS
  echo "== $stage_name"
}

stage "optimised build"
# The options are given, not taken from the folder's cache: a folder made
# with the tests off would build none, and ctest would find none.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIGLA_BUILD_TESTS=ON -DVIGLA_BUILD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

stage "panel page in chromium, against the optimised build"
VIGLA_BUILD_DIR="$PWD/build" npm test --prefix tests/browser

stage "clang AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets (about 20 s each)"
# -O1 keeps the sanitizer reports readable and makes fuzzing several times
# faster than -O0. The sanitizer builds keep only line tables: their reports
# name file and line, and full debug information of the asio and beast
# templates made them much slower to compile and link.
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" -DVIGLA_SANITIZE=ON -DVIGLA_FUZZ=ON -DVIGLA_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

stage "clang -Wthread-safety -Werror, ThreadSanitizer"
cmake -S . -B build-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only" \
  -DVIGLA_THREAD_SAFETY=ON -DVIGLA_TSAN=ON -DVIGLA_BUILD_BENCH=OFF
cmake --build build-clang -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt" \
  ctest --test-dir build-clang --output-on-failure --no-tests=error -j "$jobs"
stage "done"
