# Sourced by the desktop tests: a temporary home that is removed at exit, and what GTK needs on
# a virtual display.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
# No accessibility bus: GTK 4 reads GTK_A11Y (NO_AT_BRIDGE is GTK 3's).
export GSK_RENDERER=cairo NO_AT_BRIDGE=1 GTK_A11Y=none
# The launcher and the core keep the run's sanitizer options, but for the leak check: GTK keeps
# its one-time allocations to the end of the process. Their reports go to files of the test's
# own (run_checked): a core's report reaches at most the launcher's log, which a passing test
# never shows.
mkdir -p "$work/sanitizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:log_path=$work/sanitizer/report"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=$work/sanitizer/report"

# Runs the command; its exit status, or 1 once a process it started wrote a sanitizer report
# (each is shown).
run_checked() {
  "$@"
  status=$?
  for report in "$work"/sanitizer/report.*; do
    [ -e "$report" ] || continue
    echo "a process the test started reported a fault ($(basename "$report")):"
    cat "$report"
    status=1
  done
  return $status
}
