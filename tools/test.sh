#!/bin/sh
# Builds corvnet and its tests and runs the whole suite under Wine: one persistent wine
# server for the run, a private headless prefix in the build tree, every process stopped
# at the end. Extra arguments go to ctest (for example -R Connect).
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
build="${CORVNET_BUILD_DIR:-$top/build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

export CORVNET_WINEPREFIX="$build/wineprefix"
export WINEPREFIX="$CORVNET_WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all
tools/make-prefix "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k 2>/dev/null || true' EXIT INT TERM
# Warm the server so that Wine's own services are up before CTest runs (they would keep
# CTest's pipes open otherwise), and each test program then starts in a tenth of a second.
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure --timeout 180 -j "$(nproc)" "$@"
