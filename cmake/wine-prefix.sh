#!/usr/bin/env bash
# Creates the project's Wine prefix once (under a lock, so parallel callers wait for one boot).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${KV_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
[ -f "$WINEPREFIX/.kv-ready" ] && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
[ -f "$WINEPREFIX/.kv-ready" ] && exit 0
echo "wine-prefix: creating $WINEPREFIX" >&2
# wineboot needs no display; keep it away from any X server so it cannot bind the prefix to one.
env -u DISPLAY wineboot -i >"$WINEPREFIX.boot.log" 2>&1
env -u DISPLAY wineserver -w
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-prefix: wineboot failed, see $WINEPREFIX.boot.log" >&2
  exit 1
fi
touch "$WINEPREFIX/.kv-ready"
