#!/bin/sh
# Runs a command on a private session bus and a virtual display. Services that the bus starts
# (dconf's settings service among them) can outlive it: their output goes to a file rather than
# to the caller's pipe, so a test runner that waits for the pipe to close is not held up by them.
# Several of these may start at once: each display server takes a free number of its own.
set -u
dir=$(mktemp -d)
# Each try asks for a number of its own, drawn at random well above the ones desktops use:
# a server still shutting down on a number just freed can remove a new server's socket, so
# sessions that start side by side do better not to share low numbers. A number in use ends
# the server at once.
number=""
for try in $(seq 1 20); do
  candidate=$(( $(od -An -N2 -tu2 /dev/urandom) % 59000 + 1000 ))
  : > "$dir/display"
  # -noreset: by default the server resets whenever its last client leaves, and a client that
  # connects during that reset is refused ("cannot open display"). A session's test polls the
  # display with short-lived tools (xwininfo) while the application opens its connection, so
  # without it the application's start races the last poll's exit; a loaded machine widens the
  # reset enough to lose that race now and then.
  # The server ends with this script however the script ends (a test runner that kills it at its
  # time limit runs no line below), not only when the command does.
  setpriv --pdeathsig TERM Xvfb ":$candidate" -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp \
    3> "$dir/display" > "$dir/xvfb.log" 2>&1 &
  xvfb=$!
  for i in $(seq 1 200); do
    # The server is ready once its number and line feed are written.
    if [ "$(wc -l < "$dir/display")" -ge 1 ]; then number=$candidate; break; fi
    kill -0 $xvfb 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$number" ] && break
  kill $xvfb 2>/dev/null
  wait $xvfb 2>/dev/null
done
if [ -z "$number" ]; then
  echo "the virtual display did not start"; cat "$dir/xvfb.log"; rm -rf "$dir"; exit 1
fi
DISPLAY=":$number" dbus-run-session -- "$@" > "$dir/log" 2>&1 < /dev/null
status=$?
alive=yes
kill -0 $xvfb 2>/dev/null || alive=no
kill $xvfb 2>/dev/null
wait $xvfb 2>/dev/null
cat "$dir/log"
# A command that failed may have lost its display: what the server said tells why.
if [ $status -ne 0 ] && [ -s "$dir/xvfb.log" ]; then echo "the virtual display's log:"; cat "$dir/xvfb.log"; fi
if [ $status -ne 0 ] && [ $alive = no ]; then echo "the virtual display ended before the command did"; fi
rm -rf "$dir"
exit $status
