# What tools/test.sh, tools/demo.sh and tools/bench.sh share. They source it with
# . "$(dirname "$0")/env.sh"; it finds the tree from $0, the calling script in tools/.
#
# On sourcing it goes to the top of the tree, sets $top, $arch (CORVNET_ARCH: i686, the
# default, or x86_64) and $build (CORVNET_BUILD_DIR, default $top/build, or $top/build64 for
# x86_64), $corvnet_wine (the Wine loader of that architecture: "wine", or Wine's 64-bit
# one) and arranges the exit step. It then offers:
#   corvnet_build [quiet]   configures and builds the tree (quiet: output shown only on failure)
#   corvnet_start_wine      exports the Wine variables, makes the private prefix in the build
#                           tree and starts one warmed wine server for the run
#   corvnet_on_exit CMD     adds a command run at exit, before the server is stopped
#
# A wine server already running for the prefix (one a benchmark run by hand left, or another
# script's) is used as it is and left running at exit: only a server started here is stopped.
# Two scripts should therefore not share a prefix at the same time, or the one that started
# the server stops it under the other. Any failure ends the script with a line telling which
# step failed, never silently.
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
arch="${CORVNET_ARCH:-i686}"
case "$arch" in
i686) corvnet_default_build=$top/build corvnet_wine_arch=win32 corvnet_wine=wine ;;
x86_64) corvnet_default_build=$top/build64 corvnet_wine_arch=win64 corvnet_wine=/usr/lib/wine/wine64 ;;
*)
    echo "$(basename "$0"): CORVNET_ARCH must be i686 or x86_64, not $arch" >&2
    exit 2
    ;;
esac
build="${CORVNET_BUILD_DIR:-$corvnet_default_build}"

corvnet_script=$(basename "$0")
corvnet_step="starting"
corvnet_exit_commands=""
corvnet_own_server=0

corvnet_on_exit() { corvnet_exit_commands="$corvnet_exit_commands$1;"; }

corvnet_at_exit() {
    status=$?
    set +e
    eval "$corvnet_exit_commands"
    if [ "$corvnet_own_server" = 1 ]; then
        wineserver -k >/dev/null 2>&1
    fi
    if [ "$status" -ne 0 ]; then
        echo "$corvnet_script: failed while $corvnet_step (exit status $status)" >&2
    fi
    exit "$status"
}
trap corvnet_at_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command with its output kept aside, and shows that output only when it fails.
corvnet_quietly() {
    corvnet_log=$(mktemp)
    corvnet_status=0
    "$@" >"$corvnet_log" 2>&1 || corvnet_status=$?
    if [ "$corvnet_status" -ne 0 ]; then
        cat "$corvnet_log" >&2
    fi
    rm -f "$corvnet_log"
    return "$corvnet_status"
}

corvnet_build() {
    corvnet_step="configuring $build ($arch)"
    # The native fuzz targets do not depend on the architecture: the 32-bit run has them.
    corvnet_fuzz=ON
    if [ "$arch" = x86_64 ]; then corvnet_fuzz=OFF; fi
    corvnet_quietly cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-$arch.cmake" \
        -DCORVNET_FUZZ=$corvnet_fuzz
    corvnet_step="building $build"
    if [ "$1" = quiet ]; then
        corvnet_quietly cmake --build "$build" -j "$(nproc)"
    else
        cmake --build "$build" -j "$(nproc)"
    fi
}

# Starts a persistent wine server for the prefix, detached from the terminal and from our
# pipes, unless one runs already. A server found running may only be lingering after its
# last program (it leaves within about four seconds): the run would then lose it midway, and
# the next program would start a fresh one that is not persistent, whose background services
# hold CTest's pipes open. So such a server is waited for first; one still there after five
# seconds is persistent or in use, and is used.
corvnet_start_server() {
    corvnet_waited=0
    while :; do
        corvnet_status=0
        setsid -w wineserver -p </dev/null >/dev/null 2>&1 || corvnet_status=$?
        case $corvnet_status in
        0)
            corvnet_own_server=1
            return 0
            ;;
        2) ;; # a server runs already for this prefix
        *) return "$corvnet_status" ;;
        esac
        if [ "$corvnet_waited" = 1 ]; then
            echo "$corvnet_script: using the wine server already running for $WINEPREFIX" \
                "(it is left running at exit)" >&2
            return 0
        fi
        corvnet_waited=1
        timeout 5 wineserver -w >/dev/null 2>&1 || true
    done
}

corvnet_start_wine() {
    export CORVNET_WINEPREFIX="$build/wineprefix" CORVNET_WINEARCH="$corvnet_wine_arch"
    export WINEPREFIX="$CORVNET_WINEPREFIX" WINEARCH="$corvnet_wine_arch" WINEDEBUG=-all
    corvnet_step="making the Wine prefix $WINEPREFIX"
    tools/make-prefix "$WINEPREFIX" "$corvnet_wine_arch"
    corvnet_step="starting the wine server (wineserver -p)"
    corvnet_start_server
    # Warm the server so that Wine's own services are up before any program whose output is
    # read runs (they would keep its pipes open otherwise, and CTest would wait for them),
    # and each program then starts in a tenth of a second.
    corvnet_step="warming the wine server (wine cmd /c exit)"
    "$corvnet_wine" cmd /c exit </dev/null >/dev/null 2>&1
}
