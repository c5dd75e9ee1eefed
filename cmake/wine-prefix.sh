#!/usr/bin/env bash
# Creates the project's Wine prefix once (under a lock, so parallel callers wait for one boot),
# and applies the project's prefix settings; the marker file records which settings are in.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${KV_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
settings=2
ready() { [ "$(cat "$WINEPREFIX/.kv-ready" 2>/dev/null)" = "$settings" ]; }
ready && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
ready && exit 0
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-prefix: creating $WINEPREFIX" >&2
  # wineboot needs no display; keep it away from any X server so it cannot bind the prefix to one.
  env -u DISPLAY wineboot -i >"$WINEPREFIX.boot.log" 2>&1
  env -u DISPLAY wineserver -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-prefix: wineboot failed, see $WINEPREFIX.boot.log" >&2
    exit 1
  fi
fi
# Unmanaged windows: without a window manager, Wine otherwise waits about 2 s for every window
# (each message box) to be mapped and activated.
env -u DISPLAY wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
env -u DISPLAY wineserver -w
echo "$settings" > "$WINEPREFIX/.kv-ready"
