#!/bin/sh
# The demonstration: builds corvnet and runs programs built on it under Wine. With --trace,
# the line client traces its sockets calls and the first lines of its log are shown. It runs
# the 32-bit build; CORVNET_ARCH=x86_64 runs the same with the 64-bit one.
trace=0
if [ "$1" = --trace ]; then
    trace=1
    shift
fi
. "$(dirname "$0")/env.sh"
corvnet_build quiet
corvnet_start_wine
if [ "$arch" = x86_64 ]; then
    echo "== the 64-bit build (x86-64), in a 64-bit Wine prefix"
else
    echo "== the 32-bit build (CORVNET_ARCH=x86_64 tools/demo.sh runs the 64-bit one)"
fi

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (bounded) until a line containing $2 appears in file $1.
wait_for() {
    i=0
    while [ $i -lt 100 ] && ! grep -q "$2" "$1" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
}
# Compares $log/NAME.bin, for each NAME given, with the random file served.
compare_copies() {
    for copy in "$@"; do
        if cmp -s "$log/root/random.bin" "$log/$copy.bin"; then
            echo "$copy's copy is identical to the original" \
                "($(wc -c <"$log/$copy.bin") random bytes)"
        else
            echo "$copy's copy differs from the original" >&2
            corvnet_step="comparing $copy's copy with the original"
            exit 1
        fi
    done
}
log=$(mktemp -d)
corvnet_on_exit 'kill $(jobs -p) 2>/dev/null; rm -rf "$log"'

corvnet_step="running corvinfo"
echo "== corvinfo: the library, its provider and an error text"
"$corvnet_wine" "$build/bin/corvinfo.exe"

corvnet_step="running corvhosts"
echo
echo "== corvhosts: names through a host file of its own, and who this host is"
printf '# the demonstration'"'"'s own names\r\n10.0.0.5\talpha alpha.example  # a comment\n203.0.113.7 beta.example\n0.0.0.0 gamma\n127.0.0.1 localhost' >"$log/hosts"
"$corvnet_wine" "$build/bin/corvhosts.exe" "$(winepath -w "$log/hosts" 2>/dev/null)" alpha beta.example 10.0.0.5 localhost

corvnet_step="running inetcat against a Linux echo server"
echo
echo "== inetcat (built on corvnet) talking to a Linux echo server"
port=$(free_port)
python3 examples/linux_echo.py "$port" >"$log/linux.txt" 2>&1 &
wait_for "$log/linux.txt" listening
if [ "$trace" = 1 ]; then
    printf 'hello over loopback\r\nsecond line\r\n' |
        "$corvnet_wine" "$build/bin/inetcat.exe" -t "$(winepath -w "$log/inetcat.log" 2>/dev/null)" \
            127.0.0.1 "$port"
else
    printf 'hello over loopback\r\nsecond line\r\n' | "$corvnet_wine" "$build/bin/inetcat.exe" 127.0.0.1 "$port"
fi
wait
if [ "$trace" = 1 ]; then
    echo "-- the first lines of inetcat's trace (WSATRACE.DLL):"
    head -n 24 "$log/inetcat.log" | sed 's/^/   /'
fi
echo "-- and over IPv6, to a Linux echo server on ::1 only"
port=$(free_port)
python3 examples/linux_echo.py "$port" ::1 >"$log/linux6.txt" 2>&1 &
wait_for "$log/linux6.txt" listening
printf 'hello over the IPv6 loopback\r\n' | "$corvnet_wine" "$build/bin/inetcat.exe" ::1 "$port"
wait

corvnet_step="running corvecho and inetcat"
echo
echo "== corvecho (an event-driven server built on corvnet) serving inetcat"
port=$(free_port)
"$corvnet_wine" "$build/bin/corvecho.exe" "$port" 1 >"$log/server.txt" 2>&1 &
wait_for "$log/server.txt" listening
printf 'first line\r\nsecond line\r\nquit\r\n' | "$corvnet_wine" "$build/bin/inetcat.exe" 127.0.0.1 "$port"
wait
sed 's/^/    server: /' "$log/server.txt"

corvnet_step="running corvhttpd with curl and corvget"
echo
echo "== corvhttpd (an event-driven file server built on corvnet) serving curl and corvget"
mkdir "$log/root"
head -c 4194304 /dev/urandom >"$log/root/random.bin"
port=$(free_port)
"$corvnet_wine" "$build/bin/corvhttpd.exe" "$port" "Z:$log/root" 7 >"$log/httpd.txt" 2>&1 &
httpd_pid=$!
wait_for "$log/httpd.txt" listening
echo "-- curl http://127.0.0.1:$port/random.bin"
curl -sS --fail -o "$log/curl.bin" "http://127.0.0.1:$port/random.bin"
echo "-- corvget http://127.0.0.1:$port/random.bin"
"$corvnet_wine" "$build/bin/corvget.exe" "http://127.0.0.1:$port/random.bin" "Z:$log/corvget.bin"
# The server listens on both loopbacks: the same files over IPv6.
echo "-- curl -6 http://[::1]:$port/random.bin"
curl -6 -sS --fail -o "$log/curl6.bin" "http://[::1]:$port/random.bin"
echo "-- corvget http://[::1]:$port/random.bin"
"$corvnet_wine" "$build/bin/corvget.exe" "http://[::1]:$port/random.bin" "Z:$log/corvget6.bin"
# Through proxies nobody here wrote, started for the demonstration on the loopback:
# microsocks (SOCKS5; the proxy resolves "localhost") and tinyproxy (HTTP CONNECT).
socks_port=$(free_port)
microsocks -i 127.0.0.1 -p "$socks_port" >"$log/microsocks.txt" 2>&1 &
socks_pid=$!
http_port=$(free_port)
printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Warning\n' \
    "$http_port" >"$log/tinyproxy.conf"
if [ "$(id -u)" = 0 ]; then printf 'User nobody\nGroup nogroup\n' >>"$log/tinyproxy.conf"; fi
tinyproxy -d -c "$log/tinyproxy.conf" >"$log/tinyproxy.txt" 2>&1 &
tinyproxy_pid=$!
i=0
while [ $i -lt 50 ] && ! { python3 -c 'import socket, sys
for p in sys.argv[1:]: socket.create_connection(("127.0.0.1", int(p)), 1).close()' \
    "$socks_port" "$http_port" 2>/dev/null; }; do sleep 0.1; i=$((i + 1)); done
echo "-- corvget --proxy socks5h://127.0.0.1:$socks_port http://localhost:$port/random.bin"
"$corvnet_wine" "$build/bin/corvget.exe" --proxy "socks5h://127.0.0.1:$socks_port" \
    "http://localhost:$port/random.bin" "Z:$log/corvget-socks5.bin"
echo "-- corvget --proxy http://127.0.0.1:$http_port http://localhost:$port/random.bin"
"$corvnet_wine" "$build/bin/corvget.exe" --proxy "http://127.0.0.1:$http_port" \
    "http://localhost:$port/random.bin" "Z:$log/corvget-http-proxy.bin"
echo "-- curl --path-as-is http://127.0.0.1:$port/../etc/passwd"
echo "   status $(curl -s --path-as-is -o /dev/null -w '%{http_code}' \
    "http://127.0.0.1:$port/../etc/passwd")"
wait "$httpd_pid"
kill "$socks_pid" "$tinyproxy_pid" 2>/dev/null || true
wait
sed 's/^/    server: /' "$log/httpd.txt"
compare_copies curl corvget curl6 corvget6 corvget-socks5 corvget-http-proxy

corvnet_step="making a certificate for the TLS run"
echo
echo "== corvhttpd over TLS, with a certificate made for this run, serving curl and corvget"
tls=$(mktemp -d)
corvconfig() { "$corvnet_wine" "$build/bin/corvconfig.exe" "$@"; }
# The provider value and the trusted CA go again at exit, whatever happened before.
corvnet_on_exit 'corvconfig untrust "Z:$tls/certs/ca.pem" >/dev/null 2>&1;
    corvconfig client >/dev/null 2>&1; corvconfig provider >/dev/null 2>&1; rm -rf "$tls"'
tools/make-certificates "$tls/certs" corvnet-demo
echo "-- the CA of this run: $(openssl x509 -in "$tls/certs/ca.pem" -noout -subject)"
# Wine's Schannel has no server side: the library loads the project's own provider.
corvnet_step="naming corvtls.dll as the security provider"
corvconfig provider "$(winepath -w "$build/bin/corvtls.dll")"
# corvget checks the server's certificate against the current user's trusted roots.
corvnet_step="trusting the run's CA"
corvconfig trust "Z:$tls/certs/ca.pem"
corvnet_step="running corvhttpd over TLS with curl and corvget"
port=$(free_port)
"$corvnet_wine" "$build/bin/corvhttpd.exe" --tls "Z:$tls/certs/server.pfx" corvnet-demo localhost \
    "$port" "Z:$log/root" 3 >"$log/httpsd.txt" 2>&1 &
wait_for "$log/httpsd.txt" listening
echo "-- curl --cacert ca.pem https://localhost:$port/random.bin"
curl -sS --fail -v --cacert "$tls/certs/ca.pem" -o "$log/curl-tls.bin" \
    "https://localhost:$port/random.bin" 2>"$log/curl-tls.txt" || {
    grep -v '^[*<>{}]' "$log/curl-tls.txt" >&2
    exit 1
}
# What curl saw of the server, from its verbose output.
sed -n 's/^\*  *\(SSL connection using\|SSL certificate verify\|subject:\|issuer:\)/   curl: \1/p' \
    "$log/curl-tls.txt"
echo "-- corvget https://localhost:$port/random.bin (the platform's client)"
"$corvnet_wine" "$build/bin/corvget.exe" "https://localhost:$port/random.bin" "Z:$log/corvget-tls.bin"
# corvtls's own client half speaks TLS 1.3, which Wine's Schannel client does not.
corvnet_step="running corvget with corvtls's client half"
corvconfig client corvtls
echo "-- corvget https://localhost:$port/random.bin (corvtls's client)"
"$corvnet_wine" "$build/bin/corvget.exe" "https://localhost:$port/random.bin" "Z:$log/corvget-tls13.bin"
corvconfig client
wait
sed 's/^/    server: /' "$log/httpsd.txt"
compare_copies curl-tls corvget-tls corvget-tls13
