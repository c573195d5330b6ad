#!/usr/bin/env python3
"""The load benchmark: corvhttpd (a) against raw_httpd (b), a server of the same design on raw
WS2_32 calls, both under Wine on 127.0.0.1, driven in turn by wrk.

    load_bench.py BUILD_DIR [--quick]

Serves a root of two files, 16 bytes and 1 MiB, and runs wrk against each server for each
file with 10 and 50 connections (5 s each, 2 s with --quick), a and b interleaved; prints the
requests per second of each, the ratio a/b against its goal (>= 0.8), and wrk's error counts.
Needs wrk (tools/setup.sh installs it) and the built programs; nothing listens beyond
loopback, and both servers are killed at the end.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = {"small.bin": 16, "big.bin": 1 << 20}
LOADS = (10, 50)
GOAL = 0.8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(build, program, port, root):
    """The server under Wine, once it listens; None when it did not start."""
    log = tempfile.NamedTemporaryFile(prefix=program, suffix=".txt", delete=False)
    process = subprocess.Popen([os.path.join(TOP, "tools", "wine-run"),
                                os.path.join(build, "bin", program + ".exe"), str(port),
                                "Z:" + root], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process
        except OSError:
            time.sleep(0.2)
    process.kill()
    return None


def wrk(port, name, connections, seconds):
    """Requests per second and the errors wrk counted."""
    r = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds,
                        "http://127.0.0.1:%d/%s" % (port, name)], capture_output=True,
                       text=True, timeout=seconds + 60)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    detail = []
    if errors:
        detail.append("socket errors " + errors.group(1).strip())
    if non2xx:
        detail.append("non-2xx " + non2xx.group(1))
    return (float(rate.group(1)) if rate else 0.0), ", ".join(detail)


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    build, quick = args[0], "--quick" in args
    seconds = 2 if quick else 5
    root = tempfile.mkdtemp(prefix="load-bench-")
    for name, size in FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(size))
    servers = {}
    try:
        for key, program in (("a", "corvhttpd"), ("b", "raw_httpd")):
            port = free_port()
            process = start(build, program, port, root)
            if not process:
                print("load_bench: %s did not start" % program)
                return 1
            servers[key] = (process, port)
        print("load_bench: wrk, %d s per figure, a corvhttpd against b raw_httpd (goal: a/b >= %.1f)"
              % (seconds, GOAL))
        for name in FILES:
            for connections in LOADS:
                rates, notes = {}, {}
                for key in ("a", "b"):
                    rates[key], notes[key] = wrk(servers[key][1], name, connections, seconds)
                ratio = rates["a"] / rates["b"] if rates["b"] else 0.0
                print("  %-9s %2d connections  a %9.1f /s  b %9.1f /s  a/b %.3f%s%s"
                      % (name, connections, rates["a"], rates["b"], ratio,
                         "  a: " + notes["a"] if notes["a"] else "",
                         "  b: " + notes["b"] if notes["b"] else ""))
    finally:
        for process, _ in servers.values():
            process.kill()
            process.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
