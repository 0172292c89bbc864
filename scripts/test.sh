#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in an optimised
# build, once in a clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer that also builds and runs the fuzz targets, and
# once under ThreadSanitizer in a clang build that also treats its
# thread-safety analysis as errors; then cross-builds the lowest floors'
# suites for armhf and runs them under qemu-user. The house style (layout and
# names, scripts/check_style.sh) is checked too. The suites of
# a build run side by side (each test takes free ports and its own temporary
# folders); a build in which ctest finds no tests fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-npm-deps.sh tests/emulators tests/browser

jobs=$(nproc)
# Each stage says how long it took, so a slow one shows where the time goes.
stage() {
  if [[ -n "${stage_name:-}" ]]; then echo "== $stage_name took $(( SECONDS - stage_start )) s"; fi
  stage_name="$1" stage_start=$SECONDS
  echo "== $stage_name"
}

# The suites spend much of their time waiting on their peers, so the next
# build and the naming check run beside them, in the background at a lower
# priority. Each writes a log of its own, shown whole if it fails. Each runs
# in a process group of its own (job control), so that it can be reniced
# and stopped whole, with all the compilers it started.
set -m
logs=$(mktemp -d)
trap 'for pid in $(jobs -p); do kill -- "-$pid" 2>/dev/null; done; rm -rf "$logs"' EXIT
declare -A background_pids
in_background() {  # NAME COMMAND...
  local name="$1"
  shift
  ( renice -n 10 -p "$BASHPID" >/dev/null && "$@" ) >"$logs/$name.log" 2>&1 &
  background_pids[$name]=$!
}
await() {  # NAME
  local started=$SECONDS
  # Once the script only waits for it, the job goes back to the normal
  # priority: at nice 10 beside other work at nice 0 (a busy CI machine) it
  # got a tenth of the processor, and its wait took most of the run. Those
  # it starts from now on inherit it. Raising a priority needs root, which
  # the test command has in CI; elsewhere the job keeps the lower one.
  renice -n 0 -g "${background_pids[$1]}" >/dev/null 2>&1 || true
  if ! wait "${background_pids[$1]}"; then
    cat "$logs/$1.log"
    echo "== $1 failed"
    exit 1
  fi
  echo "== $1 done ($(( SECONDS - started )) s waited for it)"
}

# Each build compiles all the files of a library or a suite as one (CMake's
# unity build): the asio, beast and gtest headers that every file includes
# took most of the compile time, and are now parsed once per target instead
# of once per file (the optimised build: 1182 s of processor time before,
# 451 s after; batches of 8 files took 588 s). One batch per target also
# means that two files of a target whose local names clash fail at once,
# not when a new file shifts the batches. The naming check still takes every
# file on its own, so a file that compiles only beside its neighbours fails
# there.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
build_asan() {
  # Unoptimised: -O1 fuzzes faster, but it made this build take twice as
  # long to compile, and here each target only runs briefly (a long run of
  # one target is better done in a build of its own, README). The sanitizer
  # builds keep only line tables: their reports name file and line, and full
  # debug information of the asio and beast templates made them much slower
  # to compile and link.
  cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "${unity[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only" -DVIGLA_SANITIZE=ON -DVIGLA_FUZZ=ON -DVIGLA_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
}
build_tsan() {
  cmake -S . -B build-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "${unity[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only" \
    -DVIGLA_THREAD_SAFETY=ON -DVIGLA_TSAN=ON -DVIGLA_BUILD_BENCH=OFF
  cmake --build build-clang -j "$jobs"
}

stage "layout of the C++ files"
bash scripts/check_style.sh format
# The naming check parses every file once more (a quarter of an hour of
# processor time), so it starts first and takes whatever the builds and
# suites leave.
in_background "naming check" bash scripts/check_style.sh names

stage "optimised build"
# The options are given, not taken from the folder's cache: a folder made
# with the tests off would build none, and ctest would find none.
# It is built as the package is (Debian's hardening flags), so that the
# package test checks the program the package carries.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIGLA_BUILD_TESTS=ON -DVIGLA_BUILD_BENCH=ON \
  -DVIGLA_DEBIAN_BUILDFLAGS=ON "${unity[@]}"
cmake --build build -j "$jobs"
in_background "AddressSanitizer build" build_asan
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

stage "panel page in chromium, against the optimised build"
VIGLA_BUILD_DIR="$PWD/build" npm test --prefix tests/browser

stage "clang AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets (about 10 s each)"
await "AddressSanitizer build"
in_background "ThreadSanitizer build" build_tsan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

stage "clang -Wthread-safety -Werror, ThreadSanitizer"
await "ThreadSanitizer build"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt" \
  ctest --test-dir build-clang --output-on-failure --no-tests=error -j "$jobs"

stage "armhf cross build, the suites of base, jobfiles and monitors under qemu-user"
# The CI budget holds these suites only; the armhf package (its whole
# program) and the other suites are bash scripts/package.sh armhf --test.
VIGLA_EMULATED_SUITES="base_test jobfiles_test monitors_test" bash scripts/package.sh armhf --test-only

stage "naming check"
await "naming check"
stage "done"
echo "== all stages took $SECONDS s"
