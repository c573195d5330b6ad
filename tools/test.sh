#!/bin/sh
# Builds corvnet and its tests and runs the whole suite under Wine: one persistent wine
# server for the run, a private headless prefix in the build tree, every process stopped
# at the end. Extra arguments go to ctest (for example -R Connect).
#
# Both architectures, one after the other: the 32-bit build (build/) and the 64-bit one
# (build64/, in a 64-bit prefix), each against the same Linux peers. CORVNET_ARCH=i686 or
# CORVNET_ARCH=x86_64 runs one; so does a CORVNET_BUILD_DIR given without it (32-bit).
if [ -z "$CORVNET_ARCH" ] && [ -z "$CORVNET_BUILD_DIR" ]; then
    CORVNET_ARCH=i686 "$0" "$@" || exit $?
    CORVNET_ARCH=x86_64 CORVNET_I686_BUILD_DIR="$(cd "$(dirname "$0")/.." && pwd)/build" \
        exec "$0" "$@"
fi
. "$(dirname "$0")/env.sh"
corvnet_build
corvnet_start_wine
corvnet_step="running the $arch tests"
ctest --test-dir "$build" --output-on-failure --timeout 180 -j "$(nproc)" "$@"
