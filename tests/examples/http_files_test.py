#!/usr/bin/env python3
"""The file server and downloader examples against each other and against curl.

Starts corvhttpd (under Wine, on 127.0.0.1 and [::1] and a free port) on a root directory of random
files, then fetches them with curl and with corvget, one at a time and several at once,
and compares every copy with its original. Paths that try to leave the root are sent by a
raw client and must be refused without the file outside the root showing up. A request
made while a slow client's download is under way must be answered before that download
ends, and one made beside a client that stopped reading its answer, or beside 200 idle
connections and a client sending its request a byte at a time, must be answered at once. corvget must fail
with a message for a missing file and a closed port. The server is started with the
number of requests it will get and must stop by itself after them. Every step is bounded in
time; the server is killed if it is still there at the end.

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from examples_support import (SECRET, STEP_SECONDS, FileServer, check, fetch_at_once, free_port,
                              make_tree, same_file, stop_reading, verdict, windows_path, wine)

# (request line, expected status): what must never be served, and malformed requests.
REFUSALS = [
    ("GET /../secret.txt HTTP/1.0", 400),
    ("GET /sub/../../secret.txt HTTP/1.0", 400),
    ("GET /%2e%2e/secret.txt HTTP/1.0", 400),
    ("GET /sub/..%2f..%2fsecret.txt HTTP/1.0", 400),
    ("GET /sub\\..\\..\\secret.txt HTTP/1.0", 400),
    ("GET /%5c..%5csecret.txt HTTP/1.0", 400),
    ("GET //tmp/secret.txt HTTP/1.0", 400),
    ("GET /Z:/etc/passwd HTTP/1.0", 400),
    ("GET /C:%5cwindows%5cwin.ini HTTP/1.0", 400),
    ("GET /big.bin%00.txt HTTP/1.0", 400),
    ("GET http://127.0.0.1/big.bin HTTP/1.0", 400),
    ("GET /big.bin", 400),
    ("garbage", 400),
    ("POST /big.bin HTTP/1.0", 501),
    ("GET /missing.bin HTTP/1.0", 404),
    ("GET / HTTP/1.0", 404),
    ("GET /sub HTTP/1.0", 404),
    ("GET /NUL HTTP/1.0", 404),
]

def read_to_close(conn):
    """Everything the server sends until it closes (bytes)."""
    answer = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return answer
        answer += data


def raw_request(port, line):
    """Sends one request line with an empty header block; the whole answer (bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as conn:
        conn.sendall(line.encode("latin-1") + b"\r\n\r\n")
        return read_to_close(conn)


def status_of(answer):
    parts = answer.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def slow_fetch(port, target, started, hurry, result):
    """Downloads target through a small receive window, slowly until hurry is set; the
    answer goes to result["answer"]. started is set once 64 KiB have come."""
    try:
        with socket.socket() as conn:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
            conn.settimeout(STEP_SECONDS)
            conn.connect(("127.0.0.1", port))
            conn.sendall(b"GET %s HTTP/1.0\r\n\r\n" % target.encode())
            answer = bytearray()
            while True:
                data = conn.recv(16384)
                if not data:
                    break
                answer += data
                if len(answer) >= 65536:
                    started.set()
                if not hurry.is_set():
                    time.sleep(0.008)
            result["answer"] = bytes(answer)
    except OSError as e:
        result["error"] = e
    finally:
        started.set()


def main():
    if not shutil.which("curl"):
        print("curl is not installed (tools/setup.sh installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="corvhttpd-")
    server = None
    try:
        files = {
            "big.bin": 8 * 1048576 + 12345,  # more than the sockets' buffers take
            "sub/small.bin": 1000,
            "with space.bin": 70000,
            "empty.bin": 0,
        }
        root, out = make_tree(work, files)
        big = os.path.join(root, "big.bin")

        port = free_port()
        base = "http://127.0.0.1:%d/" % port
        parallel_curl, parallel_get = 4, 2
        requests = (2 + parallel_curl + parallel_get + 2 + 2 + 2 + 2 * (len(files) - 1) + 1 + 1
                    + len(REFUSALS) + 1 + 3)
        server = FileServer(port, os.path.join(work, "server.txt"), str(port), windows_path(root),
                            str(requests))
        if not server.start():
            return 1

        def curl(name, dest, *extra):
            return subprocess.run(
                ["curl", "-sS", "--fail", "--max-time", str(STEP_SECONDS), *extra, "-o", dest,
                 base + name.replace(" ", "%20")],
                capture_output=True, timeout=STEP_SECONDS + 5)

        def corvget(name, dest):
            return subprocess.run(
                wine("corvget.exe", base + name.replace(" ", "%20"), windows_path(dest)),
                capture_output=True, timeout=STEP_SECONDS)

        # The server listens on both loopbacks: curl over each family, corvget over IPv6 by
        # its bracketed address. 3 requests.
        base6 = "http://[::1]:%d/" % port
        for family in ("-4", "-6"):
            dest = os.path.join(out, "curl%s.bin" % family)
            url = (base6 if family == "-6" else base) + "sub/small.bin"
            r = subprocess.run(["curl", family, "-sS", "--fail", "--max-time", str(STEP_SECONDS),
                                "-o", dest, url], capture_output=True, timeout=STEP_SECONDS + 5)
            check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"), dest),
                  "curl %s: %r" % (family, r.stderr))
        dest = os.path.join(out, "corvget6.bin")
        r = subprocess.run(wine("corvget.exe", base6 + "sub/small.bin", windows_path(dest)),
                           capture_output=True, timeout=STEP_SECONDS)
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"), dest),
              "corvget over [::1]: %r %r" % (r.stdout, r.stderr))

        # One at a time: 2 requests.
        r = curl("big.bin", os.path.join(out, "curl.bin"))
        check(r.returncode == 0 and same_file(big, os.path.join(out, "curl.bin")),
              "curl's copy of big.bin differs: %r" % r.stderr)
        r = corvget("big.bin", os.path.join(out, "corvget.bin"))
        check(r.returncode == 0 and same_file(big, os.path.join(out, "corvget.bin")),
              "corvget's copy of big.bin differs: %r %r" % (r.stdout, r.stderr))
        # Progress with the time in milliseconds and a rate that is never 0 for bytes moved,
        # then the summary: the stream's own figures are whole seconds.
        progress = re.findall(rb"corvget: (\d+)/%d bytes \(\d+%%\), \d+\.\d{3} s, "
                              rb"([\d.]+) (B|KiB|MiB)/s\r?\n" % files["big.bin"], r.stdout)
        check(progress and all(float(rate) > 0 for copied, rate, unit in progress
                               if int(copied) > 0),
              "corvget printed no progress figures with milliseconds and a rate: %r"
              % r.stdout[-600:])
        check(re.search(rb"corvget: stored %d bytes in .*, \d+\.\d{3} s, [1-9][\d.]* "
                        rb"(B|KiB|MiB)/s\r?\n" % files["big.bin"], r.stdout),
              "corvget's summary line: %r" % r.stdout[-300:])

        # Several clients at once, curl and corvget mixed.
        jobs = []
        for i in range(parallel_curl):
            dest = os.path.join(out, "parallel-curl-%d.bin" % i)
            jobs.append((dest, ["curl", "-sS", "--fail", "--max-time", str(STEP_SECONDS), "-o",
                                dest, base + "big.bin"]))
        for i in range(parallel_get):
            dest = os.path.join(out, "parallel-get-%d.bin" % i)
            jobs.append((dest, wine("corvget.exe", base + "big.bin", windows_path(dest))))
        fetch_at_once(jobs, big)

        # A small request while a slow download is under way: answered first.
        started, hurry, result = threading.Event(), threading.Event(), {}
        slow = threading.Thread(target=slow_fetch,
                                args=(port, "/big.bin?slow", started, hurry, result))
        slow.start()
        started.wait(STEP_SECONDS)
        r = curl("sub/small.bin?during", os.path.join(out, "during.bin"))
        hurry.set()
        slow.join(STEP_SECONDS)
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "during.bin")),
              "the request during the slow download failed: %r" % r.stderr)
        with open(big, "rb") as f:
            check(result.get("answer", b"").split(b"\r\n\r\n", 1)[-1] == f.read(),
                  "the slow download differs: %r" % result.get("error"))
        server_log = server.log()
        during = server_log.find(b"/sub/small.bin?during -> 200")
        check(0 <= during < server_log.find(b"/big.bin?slow -> 200"),
              "the request during the slow download waited for it: %r" % server_log[-200:])

        # A client that stops reading its answer holds only its own connection: a request
        # made meanwhile is answered at once. 2 requests.
        stalled = stop_reading(port, "/big.bin?stalled")
        r = curl("sub/small.bin?stalled-beside", os.path.join(out, "stalled-beside.bin"),
                 "--max-time", "5")
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "stalled-beside.bin")),
              "a request beside a client that stopped reading failed: %r" % r.stderr)
        stalled.close()

        # 200 idle connections and a client that sends its request a byte at a time hold
        # only their own connections: curl is answered at once beside them (before, the table
        # of 64 refused the others, and a slow request line held the whole server). 1 request.
        idle = [socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS)
                for _ in range(200)]
        trickle = socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS)
        trickled = b"GET /sub/small.bin?trickled HTTP/1.0\r\n\r\n"
        trickle.sendall(trickled[:5])
        r = curl("sub/small.bin?beside", os.path.join(out, "beside.bin"), "--max-time", "5")
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "beside.bin")),
              "a request beside 200 idle connections and a slow one failed: %r" % r.stderr)
        for byte in trickled[5:]:
            trickle.sendall(bytes([byte]))
            time.sleep(0.05)
        trickle.settimeout(STEP_SECONDS)
        answer = read_to_close(trickle)
        with open(os.path.join(root, "sub/small.bin"), "rb") as f:
            check(answer.startswith(b"HTTP/1.0 200") and answer.endswith(f.read()),
                  "the request sent a byte at a time: %r" % answer[:80])
        trickle.close()
        for c in idle:
            c.close()

        # The other files with both clients, then a HEAD request.
        for name in files:
            if name == "big.bin":
                continue
            for tool in (curl, corvget):
                dest = os.path.join(out, "%s-%s" % (tool.__name__, name.replace("/", "-")))
                r = tool(name, dest)
                check(r.returncode == 0 and same_file(os.path.join(root, name), dest),
                      "%s's copy of %s differs: %r" % (tool.__name__, name, r.stderr))
        r = subprocess.run(["curl", "-sS", "--fail", "-I", "--max-time", str(STEP_SECONDS),
                            base + "big.bin"], capture_output=True, timeout=STEP_SECONDS + 5)
        head = r.stdout.lower()
        check(r.returncode == 0 and b"content-length: %d\r\n" % files["big.bin"] in head
              and b"content-type: application/octet-stream" in head
              and b"connection: close" in head, "HEAD answer: %r" % r.stdout)

        # corvget reports a refusal and fails.
        r = corvget("missing.bin", os.path.join(out, "missing.bin"))
        check(r.returncode == 1 and b"404" in r.stderr,
              "corvget on a missing file: rc %d, %r" % (r.returncode, r.stderr))

        # Requests that must not be served.
        for line, expected in REFUSALS:
            answer = raw_request(port, line)
            check(status_of(answer) == expected and SECRET not in answer,
                  "%r answered %r, expected %d" % (line, answer[:80], expected))

        # A request after all of that is still served: the last one the server takes.
        r = curl("sub/small.bin", os.path.join(out, "last.bin"))
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "last.bin")),
              "the last request failed: %r" % r.stderr)

        server.stops_after(requests)

        # With the server gone, corvget fails with the library's text.
        r = corvget("big.bin", os.path.join(out, "refused.bin"))
        check(r.returncode == 1 and b"corvget: connect: " in r.stderr,
              "corvget on a closed port: rc %d, %r" % (r.returncode, r.stderr))
    finally:
        if server:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
