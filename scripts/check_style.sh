#!/usr/bin/env bash
# Checks the house style (STYLE.md):
#
#   scripts/check_style.sh format            the layout of every C++ file (.clang-format)
#   scripts/check_style.sh names BUILD_DIR [FOLDER...]
#       the naming convention (.clang-tidy) over the files of the build's
#       compile database in those folders (default: all of ours)
#
# Either fails with the places that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  format)
    git ls-files -z -- '*.h' '*.cc' ':!:tests/emulators' | xargs -0 clang-format --dry-run --Werror
    ;;
  names)
    build="${2:?the build folder whose compile database to use}"
    shift 2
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
    echo "usage: scripts/check_style.sh format | names BUILD_DIR [FOLDER...]" >&2
    exit 2
    ;;
esac
