#!/usr/bin/env bash
# Builds the Debian package in build-<arch>/package: for this machine's
# architecture, or cross-built for arm64 or armhf with Debian's cross
# toolchain and the target's multi-arch libraries (dpkg --add-architecture).
# With --test a cross build also builds the suites of the libraries below the
# supervisor and runs them under qemu-user, against the same real peers as
# the native tests (mosquitto, vsftpd, the account emulators), which run
# natively; --test-only builds and runs those suites without the package.
#
#   bash scripts/package.sh                                 # this machine's architecture
#   bash scripts/package.sh armhf [--test | --test-only]    # or arm64
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch="${1:-$native}"
case "$arch" in
  "$native") ;;
  armhf|arm64) ;;
  *) echo "usage: $0 [$native|armhf|arm64] [--test|--test-only]" >&2; exit 2 ;;
esac
run_tests=false
make_package=true
case "${2:-}" in
  "") ;;
  --test) run_tests=true ;;
  --test-only) run_tests=true make_package=false ;;
  *) echo "usage: $0 [$native|armhf|arm64] [--test|--test-only]" >&2; exit 2 ;;
esac
if [[ $run_tests == true && "$arch" == "$native" ]]; then
  echo "the native tests are scripts/test.sh's" >&2
  exit 2
fi
# The suites that run under emulation, unless VIGLA_EMULATED_SUITES names
# fewer. The others start our own programs or a browser (app, farm,
# end-to-end, panel page) or stand on these (core, panel, install).
read -r -a suites <<< "${VIGLA_EMULATED_SUITES:-base_test net_test jobfiles_test events_test account_test monitors_test bambu_test monitors_creality_test}"

configure=()
cross_packages=()
if [[ "$arch" != "$native" ]]; then
  # The cross compiler, the emulator and the target's -dev packages of every
  # library the build links; nlohmann-json3-dev holds headers only.
  dpkg --add-architecture "$arch"
  cross_packages=(crossbuild-essential-"$arch" qemu-user-static)
  for p in libssl-dev libboost1.81-dev libmosquitto-dev libcurl4-openssl-dev libpugixml-dev libzip-dev zlib1g-dev \
           libre2-dev libfmt-dev libsqlite3-dev libgtest-dev libgmock-dev; do
    cross_packages+=("$p:$arch")
  done
  configure+=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake")
fi
bash scripts/install-deps.sh "${cross_packages[@]}"
if [[ $run_tests == true ]]; then bash scripts/install-npm-deps.sh tests/emulators; fi

# Suites built without the package ship nothing, so they are compiled as
# the test command's builds are, all files of a target as one (scripts/test.sh);
# the package's program is built file by file.
if [[ $make_package == true ]]; then
  configure+=(-DCMAKE_UNITY_BUILD=OFF)
else
  configure+=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
fi

build="build-$arch"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}" \
  -DVIGLA_BUILD_BENCH=OFF -DVIGLA_BUILD_TESTS="$([[ $run_tests == true ]] && echo ON || echo OFF)"
targets=()
tests=()
if [[ $make_package == true ]]; then
  targets+=(sparvel-vigla)
  tests+=(package_test)  # checks this architecture's package
fi
if [[ $run_tests == true ]]; then
  targets+=("${suites[@]}")
  tests+=("${suites[@]}")
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
if [[ $make_package == true ]]; then
  rm -rf "$build/package"
  cpack --config "$build/CPackConfig.cmake" -B "$build/package"
  rm -rf "$build/package/_CPack_Packages"
fi
if [[ $run_tests == true ]]; then
  # Emulated code runs several times slower; the suites' waits are generous.
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" \
    -R "^($(IFS='|'; echo "${tests[*]}"))\$"
fi
if [[ $make_package == true ]]; then ls "$build"/package/*.deb; fi
