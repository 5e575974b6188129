#!/usr/bin/env bash
# Configures and builds the whole tree with clang-19, Ninja and ccache.
#   ZELK_SANITIZE=1   AddressSanitizer + UBSan at -O0 (the test build; no benchmarks), in build-asan/
#   ZELK_TSAN=1       ThreadSanitizer for the concurrency packages, in build-tsan/
#   ZELK_FUZZ=1       libFuzzer entry points under fuzz/, in build-fuzz/
#   otherwise         the optimised build (run command, benchmarks), in build/
# BUILD_DIR overrides the directory; ZELK_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${ZELK_SANITIZE:-}" ]]; then
  default_dir=$root/build-asan; mode=(-DZELK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Sanitize)
elif [[ -n "${ZELK_TSAN:-}" ]]; then
  default_dir=$root/build-tsan; mode=(-DZELK_TSAN=ON -DCMAKE_BUILD_TYPE=Sanitize -DZELK_BUILD_BENCH=OFF)
elif [[ -n "${ZELK_FUZZ:-}" ]]; then
  default_dir=$root/build-fuzz; mode=(-DZELK_FUZZ=ON -DCMAKE_BUILD_TYPE=Sanitize -DZELK_BUILD_BENCH=OFF)
else
  default_dir=$root/build; mode=(-DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo})
fi
build=${BUILD_DIR:-$default_dir}
# The settings that let every checkout share the cache are the compiler launcher's
# (CMakeLists.txt), so that ninja run by hand keeps them.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
"$root/scripts/install-deps.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja "${mode[@]}" \
    ${ZELK_WERROR:+-DZELK_WERROR=ON} "$@"
fi
read -r -a targets <<< "${ZELK_TARGETS:-}"
cmake --build "$build" ${targets[@]:+--target "${targets[@]}"} -- -k 0
