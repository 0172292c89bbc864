#!/usr/bin/env bash
# Builds the Debian package in build-<arch>/package: for this machine's
# architecture, or cross-built for arm64 or armhf with Debian's cross
# toolchain and the target's multi-arch libraries (dpkg --add-architecture).
# With --test a cross build also builds the suites of the libraries below the
# supervisor and runs them under qemu-user, against the same real peers as
# the native tests (mosquitto, vsftpd, the account emulators), which run
# natively; --test-only builds and runs those suites without the package.
#
# The Sparvel account's Firebase project goes into the program: its Web API
# key and project id, from --api-key and --project-id or from
# VIGLA_FIREBASE_API_KEY and VIGLA_FIREBASE_PROJECT_ID in the environment.
# A package built without them cannot sign in until its machine names them
# in /etc/default/sparvel-vigla; the script says so loudly.
#
#   bash scripts/package.sh                                 # this machine's architecture
#   bash scripts/package.sh armhf [--test | --test-only]    # or arm64
#   bash scripts/package.sh --api-key KEY --project-id ID [armhf]
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
usage() {
  echo "usage: $0 [--api-key KEY] [--project-id ID] [$native|armhf|arm64] [--test|--test-only]" >&2
  exit 2
}
arch="$native"
run_tests=false
make_package=true
api_key="${VIGLA_FIREBASE_API_KEY:-}"
project_id="${VIGLA_FIREBASE_PROJECT_ID:-}"
while (($#)); do
  case "$1" in
    "$native"|armhf|arm64) arch="$1" ;;
    --test) run_tests=true ;;
    --test-only) run_tests=true make_package=false ;;
    --api-key) (($# >= 2)) || usage; api_key="$2"; shift ;;
    --api-key=*) api_key="${1#*=}" ;;
    --project-id) (($# >= 2)) || usage; project_id="$2"; shift ;;
    --project-id=*) project_id="${1#*=}" ;;
    *) usage ;;
  esac
  shift
done
if [[ $run_tests == true && "$arch" == "$native" ]]; then
  echo "the native tests are scripts/test.sh's" >&2
  exit 2
fi
# The suites that run under emulation, unless VIGLA_EMULATED_SUITES names
# fewer. The others start our own programs or a browser (app, farm,
# end-to-end, panel page) or stand on these (core, panel, install).
read -r -a suites <<< "${VIGLA_EMULATED_SUITES:-base_test net_test jobfiles_test store_test events_test account_test monitors_test bambu_test monitors_creality_test}"
# Said before the build and again after it, where the last screen shows it.
warn_without_account() {
  if [[ $make_package == true && ( -z "$api_key" || -z "$project_id" ) ]]; then
    cat >&2 <<'WARNING'
************************************************************************
WARNING: no Firebase Web API key or project id was given (--api-key and
--project-id, or VIGLA_FIREBASE_API_KEY and VIGLA_FIREBASE_PROJECT_ID).
The package is built WITHOUT the Sparvel account: installed as it is, it
cannot sign in ("Hesap hizmeti bu derlemede yapılandırılmamış") until
VIGLA_FIREBASE_API_KEY and VIGLA_FIREBASE_PROJECT_ID are set in
/etc/default/sparvel-vigla on the machine it runs on.
************************************************************************
WARNING
  fi
}
warn_without_account

configure=()
cross_packages=()
if [[ "$arch" != "$native" ]]; then
  # The cross compiler, the emulator and the target's -dev packages of every
  # library the build links; nlohmann-json3-dev holds headers only.
  dpkg --add-architecture "$arch"
  cross_packages=(crossbuild-essential-"$arch" qemu-user-static)
  for p in libssl-dev libboost1.81-dev libcurl4-openssl-dev libpugixml-dev libzip-dev zlib1g-dev \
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
  configure+=(-DCMAKE_UNITY_BUILD=OFF -DVIGLA_DEBIAN_BUILDFLAGS=ON)
else
  configure+=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
fi

build="build-$arch"
# The key and id are given every time, empty ones too, so that a folder
# configured before never keeps another build's project.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}" \
  -DVIGLA_FIREBASE_API_KEY="$api_key" -DVIGLA_FIREBASE_PROJECT_ID="$project_id" \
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
warn_without_account

