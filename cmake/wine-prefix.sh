#!/usr/bin/env bash
# Makes a Wine prefix ready. Only the template prefix is booted (wineboot, about 10 s, under a lock
# so parallel callers wait for one boot); every other prefix is a copy of it.
#   KV_WINEPREFIX      the prefix to make ready (default: <repo>/build/wineprefix)
#   KV_WINE_TEMPLATE   the booted template (default: wineprefix-template beside build/wineprefix)
#   --fresh            throw away what KV_WINEPREFIX holds and copy it anew from the template; the
#                      Wine program files are hard links into the template (a test's prefix costs
#                      a fraction of a second, not 700 MB), everything else is its own copy.
# Without --fresh an existing prefix is kept (the demo's set-up lives in build/wineprefix).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
prefix=${KV_WINEPREFIX:-$root/build/wineprefix}
template=${KV_WINE_TEMPLATE:-$(dirname "$prefix")/wineprefix-template}
fresh=0
[ "${1:-}" = --fresh ] && fresh=1
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# The settings this script applies, and the Wine that booted the prefix: a change of either
# makes a new template.
settings="3 $(wine --version 2>/dev/null)"
ready() { [ "$(cat "$1/.kv-ready" 2>/dev/null)" = "$settings" ]; }

apply_settings() {
  # Unmanaged windows: without a window manager, Wine otherwise waits about 2 s for every window
  # (each message box) to be mapped and activated.
  WINEPREFIX=$1 env -u DISPLAY wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
    >/dev/null 2>&1
  WINEPREFIX=$1 env -u DISPLAY wineserver -w
  echo "$settings" >"$1/.kv-ready"
}

boot_template() {
  ready "$template" && return 0
  mkdir -p "$(dirname "$template")"
  exec 9>"$template.lock"
  flock 9
  ready "$template" && return 0
  echo "wine-prefix: creating $template" >&2
  WINEPREFIX=$template wineserver -k 2>/dev/null
  rm -rf "$template"
  # wineboot needs no display; keep it away from any X server so it cannot bind the prefix to one.
  WINEPREFIX=$template env -u DISPLAY wineboot -i >"$template.boot.log" 2>&1
  WINEPREFIX=$template env -u DISPLAY wineserver -w
  if [ ! -f "$template/system.reg" ]; then
    echo "wine-prefix: wineboot failed, see $template.boot.log" >&2
    return 1
  fi
  apply_settings "$template"
}

# Wine never writes its program files once a prefix is booted, so they may be shared; the
# registry files, which the server rewrites in place when they have several links, may not.
shared='.*\.\(dll\|exe\|sys\|drv\|ocx\|cpl\|acm\|tlb\|ax\|nls\|com\|ds\|msstyles\|icm\)'

copy_template() {
  local tmp="$prefix.new.$$"
  mkdir -p "$(dirname "$prefix")"
  rm -rf "$tmp"
  if [ "$1" = linked ]; then
    cp -al "$template" "$tmp" || return 1
    find "$tmp" -type f -links +1 ! -iregex "$shared" -exec sh -c \
      'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f" || exit 1; done' sh {} + || return 1
  else
    cp -a "$template" "$tmp" || return 1
  fi
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$prefix"
  mv "$tmp" "$prefix"
}

boot_template || exit 1
[ "$prefix" = "$template" ] && exit 0
if [ "$fresh" = 1 ]; then
  copy_template linked || { echo "wine-prefix: cannot copy $template to $prefix" >&2; exit 1; }
  exit 0
fi
ready "$prefix" && exit 0
mkdir -p "$(dirname "$prefix")"
exec 8>"$prefix.lock"
flock 8
ready "$prefix" && exit 0
if [ -f "$prefix/system.reg" ]; then
  # Made by an earlier set-up or another Wine: keep what it holds (Wine updates its own files).
  apply_settings "$prefix"
  exit 0
fi
echo "wine-prefix: creating $prefix from $template" >&2
# A long-lived prefix gets files of its own throughout.
copy_template full || { echo "wine-prefix: cannot copy $template to $prefix" >&2; exit 1; }
