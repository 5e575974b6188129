#!/usr/bin/env bash
# Installs what is missing, builds the AddressSanitizer/UBSan test build and runs every test
# through CTest (fuzz seed replays included). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZELK_SANITIZE=1
build=${BUILD_DIR:-$root/build-asan}
BUILD_DIR=$build "$root/scripts/build.sh"
cd "$build"
# Reports name files and lines only with a symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
