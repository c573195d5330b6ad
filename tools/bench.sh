#!/bin/sh
# Builds corvnet and runs its benchmarks under Wine, in the build tree's prefix with one
# warmed wine server: the transfer benchmark, then the events benchmark.
#
#     tools/bench.sh [transfer|events] [ARGS]
#
# A first argument "transfer" or "events" runs that one alone; the other arguments go to
# each benchmark program (for example --quick, for smaller figures).
. "$(dirname "$0")/env.sh"
benches="transfer events"
case "$1" in
transfer | events)
    benches=$1
    shift
    ;;
esac
corvnet_build quiet
corvnet_start_wine
# The benchmarks start the Linux-side peers from the source tree.
export CORVNET_SOURCE_DIR="$top"
for bench in $benches; do
    corvnet_step="running ${bench}_bench.exe"
    echo "== ${bench}_bench $*"
    wine "$build/bin/${bench}_bench.exe" "$@"
done
