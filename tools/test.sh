#!/bin/sh
# Builds corvnet and its tests and runs the whole suite under Wine: one persistent wine
# server for the run, a private headless prefix in the build tree, every process stopped
# at the end. Extra arguments go to ctest (for example -R Connect).
. "$(dirname "$0")/env.sh"
corvnet_build
corvnet_start_wine
corvnet_step="running the tests"
ctest --test-dir "$build" --output-on-failure --timeout 180 -j "$(nproc)" "$@"
