#!/bin/sh
# The private session's display keeps its state when its last client leaves: a server that
# resets then refuses whoever connects during the reset, which is the application's start when
# a test's short-lived look at the display has just ended. A property set on the root window by
# one short-lived client is still there for the next; a reset would have cleared it.
set -u
exec sh "$(dirname "$0")/private_session.sh" sh -c '
  xprop -root -f ZELK_SESSION_PROBE 8s -set ZELK_SESSION_PROBE kept || { echo "could not set the property"; exit 1; }
  seen=$(xprop -root ZELK_SESSION_PROBE 2>&1)
  echo "$seen"
  case "$seen" in
    *"\"kept\""*) exit 0 ;;
    *) echo "the display reset when its last client left"; exit 1 ;;
  esac
'
