#!/bin/sh
# Makes a Debian 12 machine ready to build and test corvnet: the i386 architecture, the
# mingw-w64 cross compiler, Wine, CMake, GoogleTest's sources, the Linux-side peers the
# tests talk to and clang-format for the format check. Idempotent: when everything is there
# it only checks, in about a second.
set -e
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
packages="g++-mingw-w64-i686 mingw-w64-i686-dev mingw-w64-tools wine wine32:i386 \
cmake make python3 googletest openssl curl ca-certificates clang-format"

# The tests connect to "localhost" through the system's resolver.
if ! getent hosts localhost >/dev/null 2>&1; then
    echo "setup: warning: localhost does not resolve (no /etc/hosts entry); two connect tests will fail" >&2
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -z "$missing" ]; then
    exit 0
fi
echo "setup: installing$missing"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
