#!/usr/bin/env bash
# Runs the benchmark of one build tree and writes bench/results.md (make bench runs it inside
# one Xvfb display with the tree's Wine prefix).
#   bench/run.sh [build-dir] [--quick] [--section streams|unplug|own30]
#   bench/run.sh [build-dir] [--quick] --against other-build/bin/kvcam_dshow.ax
# A section run (make bench-streams, make bench-unplug, make bench-own30, make bench-against)
# appends its report to bench/results.md, below the full run. --against copies the other module
# beside kvbench.exe, so that it finds this build's simulated SDK as this build's module does.
# It measures and reports: a missed target does not fail it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
shift || true
build=$(cd "$root" && cd "$build" && pwd) || { echo "bench: no build tree $1" >&2; exit 1; }
exe=$build/bin/kvbench.exe
if [ ! -f "$exe" ]; then
  echo "bench: $exe is not built (configure with KV_BUILD_TESTS and KV_BUILD_BENCH on)" >&2
  exit 1
fi
export KV_WINEPREFIX=${KV_WINEPREFIX:-$build/wineprefix}
# C.UTF-8: the benchmark shows no Chinese text; the locale does not matter to it otherwise.
export KV_WINE_LOCALE=${KV_WINE_LOCALE:-C.UTF-8}
args=()
against=
while [ $# -gt 0 ]; do
  if [ "$1" = --against ]; then
    [ $# -ge 2 ] && [ -f "$2" ] || { echo "bench: --against needs another build's module" >&2; exit 2; }
    against=$2
    cp "$2" "$build/bin/kvbench-against.ax" || exit 1
    args+=(--section against --against kvbench-against.ax)
    shift 2
  else
    args+=("$1")
    shift
  fi
done
[ -n "${KV_BENCH_QUICK:-}" ] && args+=(--quick)

cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')
cores=$(nproc)
wine_version=$(wine --version 2>/dev/null || echo unknown)
os="$(uname -sr) $(uname -m)"
load=$(cut -d' ' -f1-3 /proc/loadavg)
results=$here/results.md
command="make bench BUILD=$(basename "$build")"
section=
for a in "${args[@]}"; do
  [ "$a" = --quick ] && command="$command KV_BENCH_QUICK=1"
  case $a in streams|unplug|own30|against) section=$a ;; esac
done
[ -n "$section" ] && command="make bench-$section BUILD=$(basename "$build")"
[ -n "$against" ] && command="$command AGAINST=$against"

tmp=$(mktemp "$here/.results.XXXXXX")
out_win=$(WINEPREFIX=$KV_WINEPREFIX winepath -w "$tmp" 2>/dev/null)
"$root/cmake/wine-run.sh" "$exe" "${args[@]}" --out "$out_win" --cpu "$cpu" --cores "$cores" \
  --wine "$wine_version" --os "$os" --load "$load" --command "$command"
rc=$?
if [ -s "$tmp" ] && [ -n "$section" ]; then
  { printf '\n'; cat "$tmp"; } >>"$results"
  rm -f "$tmp"
  echo "bench: section $section appended to $results" >&2
elif [ -s "$tmp" ]; then
  mv "$tmp" "$results"
  echo "bench: results in $results" >&2
else
  rm -f "$tmp"
  echo "bench: kvbench wrote no results (exit $rc)" >&2
fi
exit $rc
