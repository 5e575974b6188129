#!/usr/bin/env bash
# Installs what is missing, builds the AddressSanitizer/UBSan test build and runs every test
# through CTest (fuzz seed replays included). Extra arguments go to ctest.
#   ZELK_STRICT_SKIPS=1   a test that skips itself (a missing tool, peer or privilege) fails the
#                         run, so that a green run proves every test ran (CI sets it)
#   ZELK_RETRY_ALONE=1    tests that failed in the parallel run run again one at a time; one that
#                         passes alone is listed as failing under load (CI sets it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZELK_SANITIZE=1
build=${BUILD_DIR:-$root/build-asan}
BUILD_DIR=$build "$root/scripts/build.sh"
cd "$build"
# No timings of an earlier run are seeded: with them the long single tests start first and
# ctest fills every freed slot with one, so the launcher's cases, which take three slots each,
# wait to the end and run two at a time (on two cores 845 s against 739 s unseeded, same code).
# Reports name files and lines only with a symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)}
# Stack-use-after-return detection is also compiled out of this build (CMakeLists.txt).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on sockets, peers and timers rather than compute, so a small machine runs four
# per core (on two cores: 8.5 minutes against 11.9 at two per core, measured); from eight
# cores on, one per core keeps the machine responsive.
cores=$(nproc)
jobs=$((cores < 8 ? 4 * cores : cores))
if [[ -z "${ZELK_STRICT_SKIPS:-}" && -z "${ZELK_RETRY_ALONE:-}" ]]; then
  exec ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
fi
log=$(mktemp)
trap 'rm -f "$log" "$log.cases"' EXIT
status=0
failed=Testing/Temporary/LastTestsFailed.log
rm -f "$failed"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@" | tee "$log" || status=$?
# Every test's output, for the names of the cases that skipped: ctest names only the group of
# cases around them, and the pass below writes the file again.
cp Testing/Temporary/LastTest.log "$log.cases" 2> /dev/null || : > "$log.cases"
if [[ $status -ne 0 && -n "${ZELK_RETRY_ALONE:-}" && -s $failed ]]; then
  # A test that fails only among thousands of others is still a fault to mend, but it is told
  # apart from one that fails on its own: the list below says which.
  cp "$failed" "$log.failed"
  echo "running the failed tests again, one at a time:"
  if ctest --output-on-failure -j 1 --timeout 300 --rerun-failed; then
    echo "these tests failed under load and passed alone (flaky: mend them):"
    sed 's/^/  /' "$log.failed"
    status=0
  fi
  rm -f "$log.failed"
fi
# ctest lists the tests that skipped themselves as "(Skipped)" under "did not run".
if [[ -n "${ZELK_STRICT_SKIPS:-}" ]] && grep -E '^\s+[0-9]+ - .* \(Skipped\)$' "$log" > /dev/null; then
  echo "strict mode: these tests skipped themselves, so they proved nothing:"
  grep -E '^\s+[0-9]+ - .* \(Skipped\)$' "$log"
  echo "the cases that skipped:"
  sed -nE 's/^\[  SKIPPED \] ([^ ]+)( \([0-9]+ ms\))?$/  \1/p' "$log.cases" | sort -u
  exit 1
fi
exit "$status"
