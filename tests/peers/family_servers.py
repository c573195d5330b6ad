#!/usr/bin/env python3
"""Servers of either address family on the loopback, for the connect tests.

    family_servers.py CONTROL_PORT

Connects back to the test on 127.0.0.1:CONTROL_PORT and writes one line there:

    v6=A v4=B stall=S udp6=U

A: an echo server on [::1] only (IPV6_V6ONLY). B: an echo server on 127.0.0.1 only.
S: on 127.0.0.1 a listener whose backlog is full (it never accepts, and connections of its
own fill the queue, so that another connect there stalls), and on [::1] an echo server of
the same port. U: a UDP echo server on [::1]. An echo server sends back what it gets. It exits when the control
connection closes, or after ten minutes.
"""
import socket
import sys
import threading
import time

LIFETIME = 600


def echo(conn):
    try:
        conn.settimeout(60)
        while True:
            data = conn.recv(4096)
            if not data:
                return
            conn.sendall(data)
    except OSError:
        pass
    finally:
        conn.close()


def serve(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def listen(family, address, port=0):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((address, port))
    s.listen(16)
    threading.Thread(target=serve, args=(s,), daemon=True).start()
    return s


def udp_echo(s):
    while True:
        try:
            data, sender = s.recvfrom(65536)
            s.sendto(data, sender)
        except OSError:
            return


def main():
    control = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    v6 = listen(socket.AF_INET6, "::1")
    v4 = listen(socket.AF_INET, "127.0.0.1")
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(0)
    port = stalled.getsockname()[1]
    fillers = []
    for _ in range(4):
        f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        f.setblocking(False)
        try:
            f.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(f)
    time.sleep(0.2)
    live = listen(socket.AF_INET6, "::1", port)
    udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp6.bind(("::1", 0))
    threading.Thread(target=udp_echo, args=(udp6,), daemon=True).start()
    control.sendall(b"v6=%d v4=%d stall=%d udp6=%d\n" % (v6.getsockname()[1], v4.getsockname()[1],
                                                          port, udp6.getsockname()[1]))
    control.settimeout(1.0)
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        try:
            if not control.recv(4096):
                break
        except socket.timeout:
            continue
        except OSError:
            break
    for s in [v6, v4, stalled, live, udp6] + fillers:
        s.close()


if __name__ == "__main__":
    main()
