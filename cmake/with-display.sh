#!/usr/bin/env bash
# Runs a command with a private Xvfb display, then lets the Wine prefix's server end before the
# display goes away (a wineserver that outlives its X server makes later message boxes fail).
#   KV_WINEPREFIX  the prefix whose server to wait for (default: <repo>/build/wineprefix)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export KV_WINEPREFIX=${KV_WINEPREFIX:-$root/build/wineprefix}
dfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 1 200); do [ -s "$dfile" ] && break; sleep 0.05; done
n=$(head -n1 "$dfile"); rm -f "$dfile"
if [ -z "$n" ]; then echo "with-display: Xvfb did not start" >&2; kill "$xpid" 2>/dev/null; exit 1; fi
export DISPLAY=:$n
"$@"
rc=$?
# End this prefix's server while the display still exists.
if [ -d "$KV_WINEPREFIX" ]; then
  WINEPREFIX=$KV_WINEPREFIX timeout 30 wineserver -w 2>/dev/null || WINEPREFIX=$KV_WINEPREFIX wineserver -k 2>/dev/null
fi
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
