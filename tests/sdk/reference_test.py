#!/usr/bin/env python3
"""The generated reference: the build's pages have an entry for every export, constant and
error code of the interface tables and none for anything else (genreference.py check), and
that check fails when an entry is missing or names an export that does not exist.

    reference_test.py GENERATED_REFERENCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
GENREF = os.path.join(TOOLS, "genreference.py")


def checks(directory):
    return subprocess.run([sys.executable, GENREF, "check", directory],
                          capture_output=True).returncode == 0


def edited(source, page, old, new):
    """A copy of the pages with one text replaced on one page."""
    copy = tempfile.mkdtemp(prefix="corvref-")
    shutil.rmtree(copy)
    shutil.copytree(source, copy)
    path = os.path.join(copy, page)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, old
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))
    return copy


def main():
    built = sys.argv[1]
    failures = []
    if not checks(built):
        failures.append("the build's reference is incomplete")
    cases = [
        ("connect.md", "### InetConnectA\n", "### InetConnectX\n", "a missing export"),
        ("connect.md", "### InetConnectW\n", "### InetConnectW\n\n### InetNoSuchCall\n",
         "an entry for no export"),
        ("constants.md", "`INET_OPTION_DIRECT`", "`INET_OPTION_GONE`", "a missing constant"),
        ("errors.md", "`0x80042F4D`", "`0x8004FFFF`", "a missing error code"),
        ("proxy.md", "**Errors it can record**", "**Errors**", "an entry without its errors"),
    ]
    for page, old, new, what in cases:
        copy = edited(built, page, old, new)
        if checks(copy):
            failures.append("the check passes with %s" % what)
        shutil.rmtree(copy, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    print("all checks passed" if not failures else "%d check(s) failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
