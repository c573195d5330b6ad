#!/bin/sh
# Builds corvnet and runs its benchmarks under Wine, in the build tree's prefix with one
# warmed wine server: the transfer benchmark, the events benchmark, the lines and streams
# benchmark, then the secure-channel benchmark.
#
#     tools/bench.sh [transfer|events|streams|tls] [ARGS]
#
# A first argument "transfer", "events", "streams" or "tls" runs that one alone; the other
# arguments go to each benchmark program (for example --quick, for smaller figures).
. "$(dirname "$0")/env.sh"
benches="transfer events streams tls"
case "$1" in
transfer | events | streams | tls)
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
    corvnet_step="running $program.exe"
    echo "== $program $*"
    wine "$build/bin/$program.exe" "$@"
done
