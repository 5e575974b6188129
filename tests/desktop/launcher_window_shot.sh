#!/bin/sh
# The launcher's window as a user first sees it, on a private session bus and a virtual
# display: once mapped, a screenshot shows the caption bar with its buttons and the sign-in
# page (tests/desktop/check_window_shot.py says what it looks for).
set -u
launcher=$1
. "$(dirname "$0")/test_home.sh"
run_checked sh "$(dirname "$0")/private_session.sh" sh -c '
  launcher=$0 check=$1
  "$launcher" > "$HOME/launcher.log" 2>&1 &
  app=$!
  verdict="the window was never mapped" drawn=no
  # The start gate comes first, the sign-in page after it: look again until it is drawn. The
  # look is bounded by the clock, not by a count of looks: on a loaded machine each look (a
  # picture and its check) takes longer, and the case must end within its time with a verdict.
  # The launcher ends with a bounded wait too; how long a loaded machine takes for that is not
  # what this case is about.
  until=$(( $(date +%s) + 75 ))
  while [ "$(date +%s)" -lt "$until" ]; do
    id=$(xwininfo -name "Zelk云" 2>/dev/null | awk "/Map State: IsViewable/ {v=1} /Window id/ {id=\$4} END {if (v) print id}")
    if [ -n "$id" ]; then
      xwd -id "$id" -silent > "$HOME/window.xwd" 2>/dev/null
      if verdict=$(python3 "$check" "$HOME/window.xwd" 2>&1); then drawn=yes; break; fi
    fi
    sleep 0.3
  done
  kill $app
  for i in $(seq 1 50); do kill -0 $app 2>/dev/null || break; sleep 0.2; done
  kill -9 $app 2>/dev/null
  # The check says what it found either way ("caption bar is 40 pixels high" is a failure):
  # its exit status is the verdict.
  echo "$verdict"
  [ "$drawn" = yes ] && exit 0
  cat "$HOME/launcher.log"; exit 1
' "$launcher" "$(dirname "$0")/check_window_shot.py"
exit $?
