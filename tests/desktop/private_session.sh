#!/bin/sh
# Runs a command on a private session bus and a virtual display. Services that the bus starts
# (dconf's settings service among them) can outlive it: their output goes to a file rather than
# to the caller's pipe, so a test runner that waits for the pipe to close is not held up by them.
set -u
log=$(mktemp)
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@" > "$log" 2>&1 < /dev/null
status=$?
cat "$log"
rm -f "$log"
exit $status
