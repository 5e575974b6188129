#!/bin/sh
# The private session's display server ends with the session however the session ends: one that
# a test runner kills at its time limit runs none of its own clean-up, and its server would stay.
set -u
dir=$(mktemp -d)
sh "$(dirname "$0")/private_session.sh" sh -c 'echo "$DISPLAY $$" > "$0.tmp"; mv "$0.tmp" "$0"; exec sleep 600' \
  "$dir/seen" &
session=$!
for i in $(seq 1 400); do [ -s "$dir/seen" ] && break; sleep 0.05; done
if [ ! -s "$dir/seen" ]; then
  echo "the session's command did not start"; kill $session; rm -rf "$dir"; exit 1
fi
read display command < "$dir/seen"
server=$(pgrep -a -x Xvfb | awk -v d="$display" '$3 == d { print $1 }')
if [ -z "$server" ]; then
  echo "no display server on $display"; kill $command; rm -rf "$dir"; exit 1
fi
kill -KILL $session
# A server that has ended may wait to be reaped: that counts as ended.
runs() { state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null); [ -n "$state" ] && [ "$state" != Z ]; }
for i in $(seq 1 400); do runs $server || break; sleep 0.05; done
status=0
if runs $server; then
  echo "the display server $server outlived its session"; kill $server; status=1
fi
kill $command 2>/dev/null  # the session's own command, which its killed script left behind
rm -rf "$dir"
exit $status
