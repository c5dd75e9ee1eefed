#!/usr/bin/env bash
# make demo: register the module, point it at the simulated SDK, bind and publish two simulated
# cameras, and capture from each with kvcap. Runs inside the display and Wine prefix that the
# Makefile sets up.   $1: the build tree (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
out=$build/demo
export KV_WINEPREFIX=${KV_WINEPREFIX:-$build/wineprefix}

for f in kvcap.exe kvcam_dshow.ax DOZIDARO_X64.dll; do
  if [ ! -f "$bin/$f" ]; then
    echo "demo: $bin/$f is missing; run make build first" >&2
    exit 1
  fi
done
mkdir -p "$out"
rm -f "$out"/color.png "$out"/gray.png "$out"/color.avi

winpath() { WINEPREFIX=$KV_WINEPREFIX WINEDEBUG=-all winepath -w "$1" 2>/dev/null; }
# The build tree shows as "build", whichever folder the clone is in, so that the output reads
# the same on every machine.
winbuild=$(winpath "$build")
shown() {
  sed -e "s|$(printf '%s' "$winbuild" | sed 's/[\\.|]/\\&/g')|build|g" -e "s|$build|build|g" |
    awk -F'  +' '/^(Company|SdkPath|Language)   / { printf "%-9s %-40s %s\n", $1, $2, $3; next } 1'
}
kvcap() { "$root/cmake/wine-run.sh" "$bin/kvcap.exe" "$@" | shown; return "${PIPESTATUS[0]}"; }
step() { printf '\n== %s\n' "$*"; }

start=$(date +%s)
step "register the module"
kvcap register
step "the SDK: the simulated DOZIDARO_X64.dll in build/bin"
kvcap setup --sdk-path "$(winpath "$bin")" --language English
step "bind and publish usb1 (SIM00001, colour) and gige1 (SIM00002, mono)"
kvcap bind usb1 --sn SIM00001 --friendly-name "SimCam Color"
kvcap bind gige1 --sn SIM00002 --friendly-name "SimCam Mono" --port-type NET-1000M
kvcap publish usb1
kvcap publish gige1
kvcap slots | grep -E '^(slot|usb1 |gige1 )'
step "what can be found"
kvcap cameras
step "what usb1 offers"
kvcap info usb1
step "capture: a colour PNG at 1280x960 from usb1"
kvcap capture usb1 --size 1280x960 --format rgb24 --frames 30 --out "$(winpath "$out")\\color.png"
step "capture: a gray PNG from gige1"
kvcap capture gige1 --size 1280x1024 --format gray8 --frames 30 --out "$(winpath "$out")\\gray.png"
step "capture: three seconds of usb1 at 640x480 as AVI"
kvcap capture usb1 --size 640x480 --seconds 3 --out "$(winpath "$out")\\color.avi"

step "done in $(( $(date +%s) - start )) s; the files are in build/demo"
(cd "$out" && ls -l color.png gray.png color.avi)
echo
echo "kvcap in this tree, with the demo's set-up: build/kvcap COMMAND (build/kvcap --help)"
