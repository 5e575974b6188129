#!/bin/sh
# The launcher as a user starts it, on a private session bus and a virtual display: the first
# start maps one window titled "Zelk云"; a second start exits with 0 at once and leaves the
# first running with its one window.
set -u
launcher=$1
. "$(dirname "$0")/test_home.sh"
run_checked sh "$(dirname "$0")/private_session.sh" sh -c '
  "$0" > "$HOME/first.log" 2>&1 &
  first=$!
  mapped=""
  for i in $(seq 1 100); do
    if xwininfo -name "Zelk云" 2>/dev/null | grep -q "Map State: IsViewable"; then mapped=yes; break; fi
    sleep 0.2
  done
  [ -n "$mapped" ] || { echo "the window was never mapped"; cat "$HOME/first.log"; kill $first; exit 1; }
  timeout 20 "$0" --again > "$HOME/second.log" 2>&1
  status=$?
  [ $status -eq 0 ] || { echo "the second start ended with $status"; cat "$HOME/second.log"; kill $first; exit 1; }
  kill -0 $first || { echo "the first instance ended"; exit 1; }
  windows=$(xwininfo -root -tree | grep -c "\"Zelk云\"")
  [ "$windows" -eq 1 ] || { echo "expected one window, found $windows"; kill $first; exit 1; }
  # The application ends in order (it restores the desktop proxy settings through the session
  # bus): the bus and the display stay until it has.
  kill $first
  for i in $(seq 1 100); do kill -0 $first 2>/dev/null || break; sleep 0.2; done
  if kill -0 $first 2>/dev/null; then
    echo "the first instance did not end after SIGTERM"; cat "$HOME/first.log"; kill -9 $first; exit 1
  fi
  wait $first
  echo "one instance, one window"
' "$launcher"
exit $?
