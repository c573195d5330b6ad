#!/bin/sh
# Fails when a C++ source of the tree is not laid out as .clang-format says, and names the
# files that are not: every *.cpp and *.h under src/, include/ (the generated headers come
# out of the generator formatted), tests/, bench/ and examples/, and tools/*.cpp.
# With --fix it formats those files in place instead. The test source_formatted runs it.
cd "$(dirname "$0")/.." || exit 2
fix=0
if [ "$1" = --fix ]; then
    fix=1
fi
if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format: clang-format is not installed (tools/setup.sh installs it)" >&2
    exit 2
fi
files=$( (find src include tests bench examples -type f \( -name '*.cpp' -o -name '*.h' \) \
    2>/dev/null; ls tools/*.cpp 2>/dev/null) | sort)
checked=0
unformatted=0
for f in $files; do
    checked=$((checked + 1))
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        unformatted=$((unformatted + 1))
        if [ "$fix" = 1 ]; then
            clang-format -i "$f" && echo "formatted: $f"
        else
            echo "not formatted: $f"
        fi
    fi
done
if [ "$checked" -eq 0 ]; then
    echo "check-format: no sources found" >&2
    exit 2
fi
if [ "$unformatted" -ne 0 ] && [ "$fix" = 0 ]; then
    echo "check-format: $unformatted of $checked files differ from .clang-format" \
        "(clang-format -i FILE formats one, tools/check-format.sh --fix all)" >&2
    exit 1
fi
echo "check-format: $checked files checked, $((checked - unformatted)) were formatted already"
