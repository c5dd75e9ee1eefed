#!/usr/bin/env bash
# Runs a command with a private Xvfb display, then ends the server of every Wine prefix used under
# it before the display goes away (a wineserver that outlives its X server makes later message
# boxes fail).
#   KV_WINEPREFIX  a prefix whose server to end (default: <repo>/build/wineprefix); the prefixes
#                  cmake/wine-run.sh used under this display are ended as well
#   KV_END_SERVER  kill: end the servers at once (throw-away prefixes); otherwise let each end
#                  by itself, saving its registry, within 30 s
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export KV_WINEPREFIX=${KV_WINEPREFIX:-$root/build/wineprefix}
KV_DISPLAY_PREFIXES=$(mktemp)
export KV_DISPLAY_PREFIXES
dfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 1 200); do [ -s "$dfile" ] && break; sleep 0.05; done
n=$(head -n1 "$dfile"); rm -f "$dfile"
if [ -z "$n" ]; then
  echo "with-display: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  rm -f "$KV_DISPLAY_PREFIXES"
  exit 1
fi
export DISPLAY=:$n
"$@"
rc=$?
end_server() {
  [ -d "$1" ] || return 0
  if [ "${KV_END_SERVER:-}" = kill ]; then
    WINEPREFIX=$1 wineserver -k 2>/dev/null
    WINEPREFIX=$1 timeout 10 wineserver -w 2>/dev/null
  else
    WINEPREFIX=$1 timeout 30 wineserver -w 2>/dev/null || WINEPREFIX=$1 wineserver -k 2>/dev/null
  fi
}
# End the servers while the display still exists.
{ echo "$KV_WINEPREFIX"; cat "$KV_DISPLAY_PREFIXES"; } | sort -u | {
  while read -r p; do end_server "$p" & done
  wait
}
rm -f "$KV_DISPLAY_PREFIXES"
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
