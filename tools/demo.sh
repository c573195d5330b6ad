#!/bin/sh
# The demonstration: builds corvnet and runs programs built on it under Wine.
. "$(dirname "$0")/env.sh"
corvnet_build quiet
corvnet_start_wine

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (bounded) until a line containing $2 appears in file $1.
wait_for() {
    i=0
    while [ $i -lt 100 ] && ! grep -q "$2" "$1" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
}
log=$(mktemp -d)
corvnet_on_exit 'kill $(jobs -p) 2>/dev/null; rm -rf "$log"'

corvnet_step="running corvinfo"
echo "== corvinfo: the library, its provider and an error text"
wine "$build/bin/corvinfo.exe"

corvnet_step="running inetcat against a Linux echo server"
echo
echo "== inetcat (built on corvnet) talking to a Linux echo server"
port=$(free_port)
python3 examples/linux_echo.py "$port" >"$log/linux.txt" 2>&1 &
wait_for "$log/linux.txt" listening
printf 'hello over loopback\r\nsecond line\r\n' | wine "$build/bin/inetcat.exe" 127.0.0.1 "$port"
wait

corvnet_step="running corvecho and inetcat"
echo
echo "== corvecho (an event-driven server built on corvnet) serving inetcat"
port=$(free_port)
wine "$build/bin/corvecho.exe" "$port" 1 >"$log/server.txt" 2>&1 &
wait_for "$log/server.txt" listening
printf 'first line\r\nsecond line\r\nquit\r\n' | wine "$build/bin/inetcat.exe" 127.0.0.1 "$port"
wait
sed 's/^/    server: /' "$log/server.txt"
