#!/usr/bin/env bash
# Installs the npm packages of the tests in the folders named as arguments:
# tests/emulators holds the Firebase Auth emulator that the account tests run
# (firebase-tools), tests/browser the driver of Debian's chromium for the
# panel page (playwright-core). Each folder is reinstalled only when its lock
# file changed; install scripts are not run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian 12's own Node.js (18) is too old for these packages; the machine's
# Node.js 20 or newer and its npm are used.
if ! command -v npm > /dev/null || (( $(node -p 'process.versions.node.split(".")[0]') < 20 )); then
  echo "The tests need Node.js 20 or newer with npm (for the Firebase Auth emulator and playwright-core)." >&2
  exit 1
fi
for npm_dir in "$@"; do
  if ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vigla-lock"; then
    echo "== npm ci ($npm_dir)"
    # The lock file fixes every package by its hash, so what npm's cache
    # holds is taken from there without asking the registry again.
    npm ci --prefix "$npm_dir" --ignore-scripts --no-audit --no-fund --prefer-offline
    cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vigla-lock"
  fi
done
