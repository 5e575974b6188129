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
# The launcher's cases (label "desktop") each run a desktop session of their own: a display
# server, a bus, the launcher and its core. They wait on their pictures most of the time, so on
# two cores their three jobs each left a core of two idle for their first 250 s; given fewer jobs
# beside more tests they missed their waits (a press lost, a page not yet in). So they run in a
# ctest of their own, as before two at a time on two cores, and everything else runs beside them
# at a lower priority: it takes the CPU they leave and never what they ask for. Each ctest keeps
# its records (Testing/) in the folder it runs from.
groups=("$build/launcher" "$build/tests/desktop" "$build")
args=("--output-on-failure" "-j" "$jobs" "--timeout" "300")
logs=()
for dir in "${groups[@]}"; do logs+=("$(mktemp)"); done
cases=$(mktemp)
trap 'rm -f "${logs[@]}" "$cases"' EXIT
run_group() {
  local index=$1
  shift
  if [[ $index -lt 2 ]]; then
    (cd "${groups[$index]}" && ctest "${args[@]}" "$@") > "${logs[$index]}" 2>&1
  else
    (cd "${groups[$index]}" && nice -n 10 ctest "${args[@]}" -LE '^desktop$' "$@") 2>&1 | tee "${logs[$index]}"
  fi
}
status=0
rm -f "${groups[@]/%//Testing/Temporary/LastTestsFailed.log}"
run_group 0 "$@" &
sessions=$!
run_group 1 "$@" &
shots=$!
run_group 2 "$@" || status=$?
wait $sessions || status=$?
wait $shots || status=$?
echo "the desktop sessions' tests:"
cat "${logs[0]}" "${logs[1]}"
# Every test's output, for the names of the cases that skipped: ctest names only the group of
# cases around them, and the pass below writes the files again.
for dir in "${groups[@]}"; do cat "$dir/Testing/Temporary/LastTest.log" 2> /dev/null || :; done > "$cases"
if [[ $status -ne 0 && -n "${ZELK_RETRY_ALONE:-}" ]]; then
  # A test that fails only among thousands of others is still a fault to mend, but it is told
  # apart from one that fails on its own: the list below says which.
  again=0
  failed=()
  for dir in "${groups[@]}"; do
    [[ -s $dir/Testing/Temporary/LastTestsFailed.log ]] || continue
    failed+=("$(sed "s|^|  |" "$dir/Testing/Temporary/LastTestsFailed.log")")
    echo "running the failed tests again, one at a time:"
    if [[ $dir == "$build" ]]; then
      (cd "$dir" && ctest --output-on-failure -j 1 --timeout 300 -LE '^desktop$' --rerun-failed) || again=1
    else
      (cd "$dir" && ctest --output-on-failure -j 1 --timeout 300 --rerun-failed) || again=1
    fi
  done
  if [[ $again -eq 0 && ${#failed[@]} -gt 0 ]]; then
    echo "these tests failed under load and passed alone (flaky: mend them):"
    printf '%s\n' "${failed[@]}"
    status=0
  fi
fi
# ctest lists the tests that skipped themselves as "(Skipped)" under "did not run".
if [[ -n "${ZELK_STRICT_SKIPS:-}" ]] && cat "${logs[@]}" | grep -E '^\s+[0-9]+ - .* \(Skipped\)$' > /dev/null; then
  echo "strict mode: these tests skipped themselves, so they proved nothing:"
  cat "${logs[@]}" | grep -E '^\s+[0-9]+ - .* \(Skipped\)$'
  echo "the cases that skipped:"
  sed -nE 's/^\[  SKIPPED \] ([^ ]+)( \([0-9]+ ms\))?$/  \1/p' "$cases" | sort -u
  exit 1
fi
exit "$status"
