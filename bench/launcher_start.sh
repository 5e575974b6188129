#!/bin/sh
# Start time and resident memory of the launcher (or another program, such as the widget
# gallery, with the title of its window) against a bare gtkmm-4.0 window, in one run on a
# private session bus and a virtual display, the two started in turn. Each start is in a fresh
# home (the launcher creates its database and preferences), timed from the fork to the window's
# mapping; the memory is the process's resident set 2 s after that.
#   bench/launcher_start.sh build/launcher/launcher build/bench/bare_window [runs]
#   bench/launcher_start.sh build/app/widgets/gallery/widget_gallery build/bench/bare_window 7 "Widget gallery"
set -u
launcher=$(realpath "$1") bare=$(realpath "$2") runs=${3:-5} title=${4:-Zelk云}
export GSK_RENDERER=cairo NO_AT_BRIDGE=1
exec sh "$(dirname "$0")/../tests/desktop/private_session.sh" sh -c '
  measure() {  # program, window title -> "milliseconds kilobytes"
    home=$(mktemp -d)
    start=$(date +%s%N)
    HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
      "$1" > "$home/log" 2>&1 &
    pid=$!
    shown=""
    for i in $(seq 1 2000); do
      if xwininfo -name "$2" 2>/dev/null | grep -q "Map State: IsViewable"; then shown=$(date +%s%N); break; fi
    done
    [ -n "$shown" ] || { echo "no window: $1" >&2; cat "$home/log" >&2; kill -9 $pid; exit 1; }
    sleep 2
    rss=$(awk "/^VmRSS/ {print \$2}" /proc/$pid/status)
    kill $pid
    for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    rm -rf "$home"
    echo $(( (shown - start) / 1000000 )) $rss
  }
  median() { sort -n | awk "{v[NR]=\$1} END {print v[int((NR+1)/2)]}"; }
  launcher=$0 bare=$1 runs=$2 title=$3 name=$(basename "$0")
  : > /tmp/launcher_start.$$
  for r in $(seq 1 $runs); do
    echo "bare $(measure "$bare" "bare gtkmm window")" >> /tmp/launcher_start.$$
    echo "launcher $(measure "$launcher" "$title")" >> /tmp/launcher_start.$$
  done
  for who in bare launcher; do
    ms=$(awk -v w=$who "\$1 == w {print \$2}" /tmp/launcher_start.$$ | median)
    kb=$(awk -v w=$who "\$1 == w {print \$3}" /tmp/launcher_start.$$ | median)
    label=$who; [ $who = launcher ] && label=$name
    echo "$label: start to mapped window ${ms} ms, resident ${kb} KiB (median of $runs)"
    eval "${who}_ms=$ms ${who}_kb=$kb"
  done
  awk -v a=$launcher_ms -v b=$bare_ms -v c=$launcher_kb -v d=$bare_kb -v n=$name \
    "BEGIN {printf n \" / bare: start %.2fx, memory %.2fx\n\", a / b, c / d}"
  rm -f /tmp/launcher_start.$$
' "$launcher" "$bare" "$runs" "$title"
