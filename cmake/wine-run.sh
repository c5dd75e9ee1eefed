#!/usr/bin/env bash
# Runs one Windows program under the project's own Wine prefix and passes its exit code through.
#   KV_WINEPREFIX  prefix to use (default: <repo>/build/wineprefix)
#   KV_WINE_LOCALE Unix locale of the program, which sets its ANSI code page
# The prefix is created on first use (wineboot, about 10 s) and reused after.
# Windows and message boxes need a display: run under cmake/with-display.sh (make test does),
# or this script starts a private Xvfb for the one program.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${KV_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# The ANSI code page follows the Unix locale of each Wine process: KV_WINE_LOCALE picks it
# (zh_CN.UTF-8 gives 936/GBK, zh_TW.UTF-8 gives 950/Big5, C.UTF-8 gives 1252).
if [ -n "${KV_WINE_LOCALE:-}" ]; then
  export LC_ALL=$KV_WINE_LOCALE
fi
"$here/wine-prefix.sh" || exit 1
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/with-display.sh" wine "$@"
fi
wine "$@"
