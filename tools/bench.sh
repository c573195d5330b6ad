#!/bin/sh
# Builds corvnet and runs its benchmarks under Wine, in the build tree's prefix with one
# warmed wine server: the transfer benchmark, the events benchmark, the lines and streams
# benchmark, the secure-channel benchmark, then the load benchmark (corvhttpd against a raw
# server of its design, driven by wrk).
#
#     tools/bench.sh [transfer|events|streams|tls|load] [ARGS]
#
# A first argument "transfer", "events", "streams", "tls" or "load" runs that one alone; the
# other arguments go to each benchmark program (for example --quick, for smaller figures).
. "$(dirname "$0")/env.sh"
benches="transfer events streams tls load"
case "$1" in
transfer | events | streams | tls | load)
    benches=$1
    shift
    ;;
esac
corvnet_build quiet
corvnet_start_wine
# The benchmarks start the Linux-side peers from the source tree.
export CORVNET_SOURCE_DIR="$top"
for bench in $benches; do
    program=${bench}_bench
    if [ "$bench" = streams ]; then
        program=lines_streams_bench
    fi
    echo "== $program $*"
    if [ "$bench" = load ]; then
        corvnet_step="running bench/load_bench.py"
        python3 bench/load_bench.py "$build" "$@"
        continue
    fi
    corvnet_step="running $program.exe"
    "$corvnet_wine" "$build/bin/$program.exe" "$@"
done
