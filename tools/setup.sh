#!/bin/sh
# Makes a Debian 12 machine ready to build and test corvnet: the i386 architecture, the
# mingw-w64 cross compilers for 32 and 64 bits, Wine with its 64-bit loader, CMake,
# GoogleTest's sources, the Linux-side peers the tests talk to (openssl, curl, wrk, and the
# proxies microsocks, tinyproxy and dante), LLVM's dlltool, clang and lld-link with Wine's
# headers and import libraries for the SDK's consumer built as the MSVC toolchain builds,
# pkg-config for its pkg-config consumer,
# clang-format for the format check, clang with libFuzzer for the native fuzz targets of the
# parsers, and the source of mbedTLS.
#
# mbedTLS is Debian trixie's source package (the version in tools/mbedtls-version). It comes
# through a deb-src entry of its own, corvnet-trixie-src.sources, with the archive address
# of the machine's own bookworm entry, so that apt never offers trixie binary packages; it
# is unpacked, as the calling user, into ${CORVNET_CACHE:-$HOME/.cache/corvnet}, outside the
# tree, where the build finds it. Idempotent: when everything is there it only checks, in
# about a second. Installing runs as root, through sudo when called by another user.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
mbedtls_version=$(grep -v '^#' "$top/tools/mbedtls-version")
cache="${CORVNET_CACHE:-$HOME/.cache/corvnet}"
if [ "$1" = --system ]; then
    # The root half, called through sudo; the calling user's cache comes as an argument.
    cache="$2"
fi
mbedtls_dir="$cache/mbedtls-${mbedtls_version%%-*}"
src_list=/etc/apt/sources.list.d/corvnet-trixie-src.sources
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages="g++-mingw-w64-i686 mingw-w64-i686-dev mingw-w64-tools wine wine32:i386 \
cmake make python3 googletest openssl curl ca-certificates clang-format dpkg-dev \
clang libfuzzer-14-dev wrk microsocks tinyproxy dante-server \
g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 \
llvm-14 lld-14 libwine-dev libwine-dev:i386 pkgconf"

# The unpacked tree is moved into place only when complete, so its changelog tells.
mbedtls_cached() {
    head -n 1 "$mbedtls_dir/debian/changelog" 2>/dev/null | grep -qF "($mbedtls_version)"
}
apt_knows_mbedtls() {
    apt-cache showsrc mbedtls 2>/dev/null | grep -qxF "Version: $mbedtls_version"
}
missing_packages() {
    for p in $packages; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            printf ' %s' "$p"
        fi
    done
}

# The archive address of the machine's bookworm entry: deb822 first, then the one-line form.
archive_uri() {
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        awk 'BEGIN { RS = ""; FS = "\n" }
        {
            types = ""; uris = ""; suites = ""; enabled = "yes"
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^#/ || index($i, ":") == 0) continue
                key = tolower(substr($i, 1, index($i, ":") - 1))
                value = substr($i, index($i, ":") + 1)
                if (key == "types") types = " " value " "
                else if (key == "uris") uris = value
                else if (key == "suites") suites = " " value " "
                else if (key == "enabled") enabled = value
            }
            gsub(/[ \t]+/, " ", types); gsub(/[ \t]+/, " ", suites)
            if (enabled !~ /no/ && types ~ / deb / && suites ~ / bookworm /) {
                split(uris, u, " "); print u[1]; exit
            }
        }' /etc/apt/sources.list.d/debian.sources
    fi
    if [ -f /etc/apt/sources.list ]; then
        awk '$1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == "bookworm") { print $i; exit }
        }' /etc/apt/sources.list
    fi
}

# As root: the packages, and the deb-src entry with its index when the source is not cached
# and apt does not know it yet. One apt-get update covers both when packages are missing;
# otherwise only the new entry's index is fetched.
system_setup() {
    missing=$(missing_packages)
    need_source=0
    if ! mbedtls_cached && ! apt_knows_mbedtls; then
        need_source=1
    fi
    if [ -z "$missing" ] && [ "$need_source" = 0 ]; then
        return 0
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [ "$need_source" = 1 ]; then
        uri=$(archive_uri | head -n 1)
        if [ -z "$uri" ]; then
            echo "setup: no bookworm entry in the apt sources to take the archive address from" >&2
            exit 1
        fi
        echo "setup: adding the deb-src entry for trixie main ($src_list)"
        printf '%s\n' "# Written by corvnet's tools/setup.sh: trixie sources only (mbedTLS)." \
            "Types: deb-src" "URIs: $uri" "Suites: trixie" "Components: main" \
            "Signed-By: $keyring" >"$src_list"
    fi
    if [ -n "$missing" ]; then
        echo "setup: installing$missing"
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386
        fi
        apt-get update -q
        apt-get install -y -q --no-install-recommends $missing
        # The proxies are for the tests, which start their own on loopback: the system
        # services the packages set up are stopped and kept from starting.
        for service in tinyproxy danted; do
            if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled "$service" >/dev/null 2>&1; then
                systemctl disable --now "$service" >/dev/null 2>&1 || true
            fi
        done
    else
        apt-get update -q -o Dir::Etc::SourceList="$src_list" -o Dir::Etc::SourceParts=- \
            -o APT::Get::List-Cleanup=0
    fi
}

# As the calling user: download the source package into a scratch folder of the cache,
# unpack it (Debian's patches applied) and move the tree into place.
fetch_mbedtls() {
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/.mbedtls-fetch.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # apt's download sandbox user has to be able to write there when we are root.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$work"
    fi
    echo "setup: fetching the source package mbedtls=$mbedtls_version into $cache"
    if ! (cd "$work" && apt-get source -q --download-only "mbedtls=$mbedtls_version"); then
        echo "setup: apt-get source mbedtls=$mbedtls_version failed; if the archive no" \
            "longer carries that version, set the one it has in tools/mbedtls-version" >&2
        exit 1
    fi
    # apt has checked the files against the signed index; dpkg-source's own word that it
    # cannot check the upload's signature (no Debian developer keyring) is kept out of sight.
    if ! dpkg-source -x "$work"/mbedtls_*.dsc "$work/tree" >"$work/unpack.log" 2>&1; then
        cat "$work/unpack.log" >&2
        exit 1
    fi
    rm -rf "$mbedtls_dir"
    mv "$work/tree" "$mbedtls_dir"
    rm -rf "$work"
    trap - EXIT
}

if [ "$1" = --system ]; then
    system_setup
    exit 0
fi

# The tests connect to "localhost" through the system's resolver.
if ! getent hosts localhost >/dev/null 2>&1; then
    echo "setup: warning: localhost does not resolve (no /etc/hosts entry); two connect tests will fail" >&2
fi

if [ "$(id -u)" -eq 0 ]; then
    system_setup
elif [ -n "$(missing_packages)" ] || { ! mbedtls_cached && ! apt_knows_mbedtls; }; then
    sudo "$0" --system "$cache"
fi
if ! mbedtls_cached; then
    fetch_mbedtls
fi
