#!/bin/sh
# Makes the release archive: corvnet-<version>-win32.zip in OUTDIR (default dist/), the SDK of
# the builds given (default build/ and build64/, those that are configured; they must be
# built: tools/test.sh or tools/demo.sh builds them), installed into one tree as cmake --install lays it
# out, with SHA256SUMS (one line per file, as sha256sum -c reads it) at its top.
#
#     tools/package.sh [OUTDIR [BUILD...]]
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$top/dist}"
[ $# -gt 0 ] && shift
builds="$*"
if [ -z "$builds" ]; then
    for b in "$top/build" "$top/build64"; do
        if [ -f "$b/CMakeCache.txt" ]; then builds="$builds $b"; fi
    done
fi
if [ -z "$builds" ]; then
    echo "package.sh: no build to package (run tools/test.sh first)" >&2
    exit 1
fi
version=$(cat "$top/resources/version.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/corvnet-$version"
for b in $builds; do
    cmake --install "$b" --prefix "$root" >/dev/null
done
mkdir -p "$out"
archive="$out/corvnet-$version-win32.zip"
python3 - "$root" "$archive" <<'PYTHON'
import hashlib, os, sys, zipfile
root, archive = sys.argv[1], sys.argv[2]
files = sorted(os.path.relpath(os.path.join(d, f), root)
               for d, _, names in os.walk(root) for f in names)
with open(os.path.join(root, "SHA256SUMS"), "w", newline="\n") as sums:
    for f in files:
        with open(os.path.join(root, f), "rb") as data:
            sums.write("%s  %s\n" % (hashlib.sha256(data.read()).hexdigest(), f))
top = os.path.basename(root)
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for f in ["SHA256SUMS"] + files:
        z.write(os.path.join(root, f), os.path.join(top, f))
PYTHON
echo "package.sh: $archive ($(wc -c <"$archive") bytes, $(echo $builds | wc -w) build(s))"
