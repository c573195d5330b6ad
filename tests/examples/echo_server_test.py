#!/usr/bin/env python3
"""The echo server example under load it must shrug off.

Starts corvecho (under Wine, on 127.0.0.1 and a free port, with no client count: it runs until
it is killed), then holds 200 idle connections to it and a slow client that sends its line a
byte at a time, a second apart; meanwhile a quick client must get its greeting and its echo at
once, and afterwards the slow client its own. Every step is bounded in time; the server is
killed at the end.

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

from examples_support import check, free_port, verdict, wait_for_line, wine

IDLE = 200
QUICK_SECONDS = 5  # far less than the slow client takes: nothing may wait for it


def read_until(conn, text, seconds):
    """What came until text did, or the time ran out (bytes)."""
    conn.settimeout(0.2)
    deadline = time.monotonic() + seconds
    got = b""
    while text not in got and time.monotonic() < deadline:
        try:
            data = conn.recv(4096)
        except socket.timeout:
            continue
        if not data:
            break
        got += data
    return got


def main():
    work = tempfile.mkdtemp(prefix="corvecho-")
    log_path = os.path.join(work, "server.txt")
    port = free_port()
    with open(log_path, "wb") as log:
        server = subprocess.Popen(wine("corvecho.exe", str(port), "0"), stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT)
    idle = []
    try:
        if not check(wait_for_line(log_path, "listening on 127.0.0.1:%d" % port, 30),
                     "corvecho did not start"):
            return verdict()
        for _ in range(IDLE):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)
        check(b"hello" in read_until(slow, b"\r\n", 20), "no greeting for the slow client")
        slow.sendall(b"sl")

        started = time.monotonic()
        quick = socket.create_connection(("127.0.0.1", port), timeout=10)
        greeting = read_until(quick, b"\r\n", QUICK_SECONDS)
        quick.sendall(b"quick\r\n")
        echo = read_until(quick, b"echo: quick\r\n", QUICK_SECONDS)
        took = time.monotonic() - started
        check(b"hello from corvecho" in greeting and b"echo: quick\r\n" in echo,
              "the quick client beside %d idle ones and a slow one: %r %r" % (IDLE, greeting, echo))
        print("the quick client was answered in %.2f s beside %d idle connections" % (took, IDLE))
        quick.sendall(b"quit\r\n")
        check(b"bye" in read_until(quick, b"bye", QUICK_SECONDS), "quit got no bye")
        quick.close()

        for c in b"ow\r\n":
            time.sleep(1)
            slow.sendall(bytes([c]))
        check(b"echo: slow\r\n" in read_until(slow, b"echo: slow\r\n", 10),
              "the slow client's line was not echoed")
        slow.close()
    finally:
        for c in idle:
            c.close()
        server.kill()
        server.wait(10)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
