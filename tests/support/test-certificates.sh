#!/bin/sh
# The test run's certificates, CTest's fixture "test_certificates": one set for the whole run,
# its CA trusted in the test prefix before the first program that needs it starts and taken
# out after the last one, so that no test process changes the Root store while another
# reads it.
#
#   test-certificates.sh setup TRUST_PROGRAM     makes the set (tls_peer.py make) unless a
#                                                recent one is there, and trusts its CA
#   test-certificates.sh cleanup TRUST_PROGRAM   takes the test CAs out, removes the set
#
# Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR, CORVNET_PYTHON and CORVNET_WINEPREFIX (set by
# CTest).
set -e
set_dir="$CORVNET_BINARY_DIR/test-certificates/set"
wine_run="$CORVNET_SOURCE_DIR/tools/wine-run"
case "$1" in
setup)
    "$CORVNET_PYTHON" "$CORVNET_SOURCE_DIR/tests/peers/tls_peer.py" make "$set_dir" \
        --key "$CORVNET_BINARY_DIR/test-certificates/leaf.key"
    "$wine_run" "$2" install "$set_dir" </dev/null
    ;;
cleanup)
    "$wine_run" "$2" remove </dev/null
    rm -rf "$set_dir"
    ;;
*)
    echo "usage: test-certificates.sh setup|cleanup TRUST_PROGRAM" >&2
    exit 2
    ;;
esac
