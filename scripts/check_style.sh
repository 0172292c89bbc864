#!/usr/bin/env bash
# Checks the house style (STYLE.md):
#
#   scripts/check_style.sh format            the layout of every C++ file (.clang-format)
#   scripts/check_style.sh names [FOLDER...]
#       the naming convention (.clang-tidy) over every C++ file of ours in
#       those folders (default: all of them), each file on its own
#
# Either fails with the places that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  format)
    git ls-files -z -- '*.h' '*.cc' ':!:tests/emulators' | xargs -0 clang-format --dry-run --Werror
    ;;
  names)
    # A folder that is only configured, never built, for its compile
    # database: every file on its own (a unity build's database names its
    # batches instead), the fuzz targets included.
    build=build-names
    cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=OFF \
      -DVIGLA_BUILD_TESTS=ON -DVIGLA_BUILD_BENCH=ON -DVIGLA_FUZZ=ON >/dev/null
    shift
    folders=("$@")
    [[ ${#folders[@]} -gt 0 ]] || folders=(src tools bench fuzz tests)
    # The sources the build generates (the panel page, the unit file) are
    # data, and their folder is not ours to name.
    pattern="^$PWD/($(IFS='|'; echo "${folders[*]}"))/"
    log="$build/naming-check-$(IFS='-'; echo "${folders[*]}" | tr '/' '_').log"
    run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$pattern" >"$log" 2>&1 || {
      grep -E "error:" "$log" | sort -u >&2
      echo "Names that do not follow the convention (STYLE.md); the whole report: $log" >&2
      exit 1
    }
    ;;
  *)
    echo "usage: scripts/check_style.sh format | names [FOLDER...]" >&2
    exit 2
    ;;
esac
