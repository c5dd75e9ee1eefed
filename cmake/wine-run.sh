#!/usr/bin/env bash
# Runs one Windows program under a Wine prefix of the build tree and passes its exit code through.
#   KV_WINEPREFIX    prefix to use; default: the "wineprefix" folder of the build tree that holds the
#                    program (build/bin/x.exe -> build/wineprefix), else <repo>/build/wineprefix
#   KV_WINE_TEMPLATE the booted prefix others are copied from (default: wineprefix-template beside
#                    the prefix; ctest gives the build tree's)
#   KV_FRESH_PREFIX  1: start from a fresh copy of the template (each test program, every run)
#   KV_OWN_DISPLAY   1: run under a private display even when DISPLAY is set (each test program)
#   KV_WINE_LOCALE   Unix locale of the program, which sets its ANSI code page
#                    (zh_CN.UTF-8: 936/GBK, zh_TW.UTF-8: 950/Big5, C.UTF-8: 1252)
# A missing prefix is copied from the template, which is booted once (wineboot, about 10 s).
# Windows and message boxes need a display: without one (or with KV_OWN_DISPLAY) the program runs
# under cmake/with-display.sh, which ends the prefix's server before its display goes.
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
if [ "${KV_FRESH_PREFIX:-0}" = 1 ]; then
  "$here/wine-prefix.sh" --fresh || exit 1
else
  "$here/wine-prefix.sh" || exit 1
fi
if [ -z "${DISPLAY:-}" ] || [ "${KV_OWN_DISPLAY:-0}" = 1 ]; then
  # A fresh prefix is thrown away at the next run: its server need not linger to save it.
  [ "${KV_FRESH_PREFIX:-0}" = 1 ] && export KV_END_SERVER=kill
  exec "$here/with-display.sh" wine "$@"
fi
[ -n "${KV_DISPLAY_PREFIXES:-}" ] && echo "$WINEPREFIX" >>"$KV_DISPLAY_PREFIXES"
wine "$@"
