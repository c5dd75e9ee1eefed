#!/usr/bin/env bash
# Runs a command with a private Xvfb display, then lets the Wine prefix's server end before the
# display goes away (a wineserver that outlives its X server makes later message boxes fail).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${KV_WINEPREFIX:-${WINEPREFIX:-$root/build/wineprefix}}
# Find a free display number.
n=90
while [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ]; do n=$((n+1)); done
Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 1 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
export DISPLAY=:$n
"$@"
rc=$?
# End this prefix's server while the display still exists.
if [ -d "$WINEPREFIX" ]; then
  timeout 20 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null
fi
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
