#!/bin/sh
# Runs a command on a private session bus and a virtual display. Services that the bus starts
# (dconf's settings service among them) can outlive it: their output goes to a file rather than
# to the caller's pipe, so a test runner that waits for the pipe to close is not held up by them.
# The display server picks its own free display number and names it (-displayfd), so several
# of these may start at once without two of them taking the same number.
set -u
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$dir/display" > "$dir/xvfb.log" 2>&1 &
xvfb=$!
number=""
for i in $(seq 1 200); do
  # The number is complete once its line feed is written.
  if [ "$(wc -l < "$dir/display")" -ge 1 ]; then number=$(head -n 1 "$dir/display"); break; fi
  kill -0 $xvfb 2>/dev/null || break
  sleep 0.05
done
if [ -z "$number" ]; then
  echo "the virtual display did not start"; cat "$dir/xvfb.log"; kill $xvfb 2>/dev/null; rm -rf "$dir"; exit 1
fi
DISPLAY=":$number" dbus-run-session -- "$@" > "$dir/log" 2>&1 < /dev/null
status=$?
kill $xvfb 2>/dev/null
wait $xvfb 2>/dev/null
cat "$dir/log"
rm -rf "$dir"
exit $status
