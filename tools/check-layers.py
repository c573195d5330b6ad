#!/usr/bin/env python3
"""Fails when a source of the library's core includes a header of a part above it.

The core (src/core) sits at the bottom with the provider layer it binds (src/provider, whose
primitives every part reaches through core/internal.h): their files may include only
headers of those two folders and system ones. What needs the parts above (tearing a record
down, shutting the library down) goes through the table of subsystem steps
(src/module/subsystems.cpp), and what needs every part (handle transfer) lives in
src/module. The test layers_bottom_up runs this.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = ("core", "provider")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main():
    bad = []
    for folder in BASE:
        directory = os.path.join(TOP, "src", folder)
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(directory, name)) as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if match and match.group(1) not in BASE:
                        bad.append("src/%s/%s:%d includes %s" % (folder, name, number,
                                                                 line.strip()))
    for line in bad:
        print("check-layers: " + line)
    print("check-layers: %s" % ("the core includes nothing above it" if not bad
                                else "%d includes from above the core" % len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
