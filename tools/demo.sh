#!/bin/sh
# The demonstration: builds corvnet and runs programs built on it under Wine.
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
build="${CORVNET_BUILD_DIR:-$top/build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export CORVNET_WINEPREFIX="$build/wineprefix"
export WINEPREFIX="$CORVNET_WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all
tools/make-prefix "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k 2>/dev/null || true' EXIT INT TERM
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "== corvinfo: the library, its provider and an error text"
wine "$build/bin/corvinfo.exe"
