#!/usr/bin/env bash
# Installs the Debian packages the project needs, by name, when any is missing; then, given the
# build directory, ffmpeg's Windows build for the interop test (npm package
# @ffmpeg-installer/win32-x64 4.1) into BUILD/deps/ffmpeg.
#   install-deps.sh [BUILD]
set -eu
build=${1:-}
pkgs=(cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      mingw-w64-x86-64-dev googletest wine wine64 xvfb xauth fonts-wqy-zenhei)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The npm client: Debian's package, unless a Node.js install already brings one.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ -n "$build" ] || exit 0
# The package holds ffmpeg.exe for Windows; npm refuses it on Linux unless told the platform.
# Not fatal here: without it the interop test fails and names what is missing.
ffmpeg_dir=$build/deps/ffmpeg
if [ ! -f "$ffmpeg_dir/node_modules/@ffmpeg-installer/win32-x64/ffmpeg.exe" ]; then
  echo "install-deps: installing @ffmpeg-installer/win32-x64@4.1 into $ffmpeg_dir"
  mkdir -p "$ffmpeg_dir"
  npm install --force --os=win32 --cpu=x64 --no-save --no-audit --no-fund --loglevel=error \
      --prefix "$ffmpeg_dir" @ffmpeg-installer/win32-x64@4.1 ||
    echo "install-deps: npm could not install @ffmpeg-installer/win32-x64@4.1; test_interop_ffmpeg will fail"
fi
