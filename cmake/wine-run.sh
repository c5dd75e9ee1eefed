#!/usr/bin/env bash
# Runs one Windows program under the project's own Wine prefix and passes its exit code through.
#   KV_WINEPREFIX  prefix to use; default: the "wineprefix" folder of the build tree that holds the
#                  program (build/bin/x.exe -> build/wineprefix), else <repo>/build/wineprefix
#   KV_WINE_LOCALE Unix locale of the program, which sets its ANSI code page
#                  (zh_CN.UTF-8: 936/GBK, zh_TW.UTF-8: 950/Big5, C.UTF-8: 1252)
# The prefix is created on first use (wineboot, about 10 s) and reused after.
# Windows and message boxes need a display: run under cmake/with-display.sh (make test does),
# or this script starts a private Xvfb for the one program.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [ -z "${KV_WINEPREFIX:-}" ]; then
  KV_WINEPREFIX=$root/build/wineprefix
  if [ -f "${1:-}" ]; then
    bindir=$(cd "$(dirname "$1")" && pwd)
    [ "$(basename "$bindir")" = bin ] && KV_WINEPREFIX=$(dirname "$bindir")/wineprefix
  fi
fi
export KV_WINEPREFIX
export WINEPREFIX=$KV_WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
if [ -n "${KV_WINE_LOCALE:-}" ]; then
  export LC_ALL=$KV_WINE_LOCALE
fi
"$here/wine-prefix.sh" || exit 1
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/with-display.sh" wine "$@"
fi
wine "$@"
