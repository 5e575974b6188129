# Sourced by the desktop tests: a temporary home that is removed at exit, and what GTK needs on
# a virtual display.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export GSK_RENDERER=cairo NO_AT_BRIDGE=1
# GTK keeps its one-time allocations to the end of the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
