#!/bin/sh
# The launcher's window as a user first sees it, on a private session bus and a virtual
# display: once mapped, a screenshot shows the caption bar with its buttons and the sign-in
# page (tests/desktop/check_window_shot.py says what it looks for).
set -u
launcher=$1
. "$(dirname "$0")/test_home.sh"
exec sh "$(dirname "$0")/private_session.sh" sh -c '
  launcher=$0 check=$1
  "$launcher" > "$HOME/launcher.log" 2>&1 &
  app=$!
  verdict="the window was never mapped"
  # The start gate comes first, the sign-in page after it: look again until it is drawn.
  for i in $(seq 1 100); do
    id=$(xwininfo -name "Zelk云" 2>/dev/null | awk "/Map State: IsViewable/ {v=1} /Window id/ {id=\$4} END {if (v) print id}")
    if [ -n "$id" ]; then
      xwd -id "$id" -silent > "$HOME/window.xwd" 2>/dev/null
      if verdict=$(python3 "$check" "$HOME/window.xwd" 2>&1); then break; fi
    fi
    sleep 0.3
  done
  kill $app
  for i in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.2; done
  kill -9 $app 2>/dev/null
  case "$verdict" in
    caption*) echo "$verdict"; exit 0 ;;
    *) echo "$verdict"; cat "$HOME/launcher.log"; exit 1 ;;
  esac
' "$launcher" "$(dirname "$0")/check_window_shot.py"
