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
setsid wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (bounded) until a line containing $2 appears in file $1.
wait_for() {
    i=0
    while [ $i -lt 100 ] && ! grep -q "$2" "$1" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
}
log=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$log"' EXIT INT TERM

echo "== corvinfo: the library, its provider and an error text"
wine "$build/bin/corvinfo.exe"

echo
echo "== inetcat (built on corvnet) talking to a Linux echo server"
port=$(free_port)
python3 examples/linux_echo.py "$port" >"$log/linux.txt" 2>&1 &
wait_for "$log/linux.txt" listening
printf 'hello over loopback\r\nsecond line\r\n' | wine "$build/bin/inetcat.exe" 127.0.0.1 "$port"
wait

echo
echo "== corvecho (an event-driven server built on corvnet) serving inetcat"
port=$(free_port)
wine "$build/bin/corvecho.exe" "$port" 1 >"$log/server.txt" 2>&1 &
wait_for "$log/server.txt" listening
printf 'first line\r\nsecond line\r\nquit\r\n' | wine "$build/bin/inetcat.exe" 127.0.0.1 "$port"
wait
sed 's/^/    server: /' "$log/server.txt"
