#!/usr/bin/env python3
"""Linux-side peers for the tests, all on 127.0.0.1 and ephemeral ports.

    peers.py CONTROL_PORT [--close-after N] [--trickle-seconds S]

Connects back to the test program on 127.0.0.1:CONTROL_PORT, starts its servers, and
writes one line there naming their ports:

    echo=P silent=P closer=P trickle=P sink=P burst=P source=P udp=P udp2=P

  echo     TCP: sends back every byte it receives
  silent   TCP: accepts, reads and never answers
  closer   TCP: sends N bytes (b"0123456789...") and closes gracefully
  trickle  TCP: sends one byte b"." every 100 ms for S seconds, then goes quiet
  udp      UDP: answers each datagram to its sender with b"HOST:PORT " + the datagram
  udp2     UDP: the same on a second port
  burst    TCP: sends M messages of 16 bytes as fast as it can (--burst M, 100000 by
           default), then shuts its sending side down
  sink     TCP: reads and drops everything; when the client shuts its sending side down it
           answers with the number of bytes it received, in decimal, and closes
  source   TCP: reads one request line and sends what it asks for as fast as it can, then
           shuts its sending side down: "lines N W" sends N lines of W letters, each ending
           in CR LF; "bytes N" sends N bytes, byte i being i % 256

It exits as soon as the control connection closes, which happens at the latest when the
test program ends, so nothing outlives the test that started it. It also exits after ten
minutes whatever happens.
"""
import resource
import selectors
import socket
import sys
import threading
import time

LIFETIME = 600


def main():
    control_port = int(sys.argv[1])
    close_after = 16
    trickle_seconds = 1.5
    burst = 100000
    args = sys.argv[2:]
    while args:
        if args[0] == "--close-after":
            close_after = int(args[1])
        elif args[0] == "--burst":
            burst = int(args[1])
        elif args[0] == "--trickle-seconds":
            trickle_seconds = float(args[1])
        args = args[2:]

    # A benchmark holds thousands of connections to the silent peer.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(8192, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    sel = selectors.DefaultSelector()
    servers = {}
    for kind in ("echo", "silent", "closer", "trickle", "sink", "burst", "source"):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(256)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, ("listen", kind))
        servers[kind] = s
    for kind in ("udp", "udp2"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, ("udp", kind))
        servers[kind] = s

    control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
    ports = " ".join("%s=%d" % (k, s.getsockname()[1]) for k, s in servers.items())
    control.sendall((ports + "\n").encode())
    control.setblocking(False)
    sel.register(control, selectors.EVENT_READ, ("control", None))

    def trickle(conn):
        end = time.monotonic() + trickle_seconds
        try:
            while time.monotonic() < end:
                conn.sendall(b".")
                time.sleep(0.1)
            time.sleep(LIFETIME)
        except OSError:
            pass

    def send_burst(conn, data):
        try:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            time.sleep(LIFETIME)
        except OSError:
            pass

    def serve_source(conn):
        try:
            conn.settimeout(60)
            request = b""
            while not request.endswith(b"\n") and len(request) < 256:
                data = conn.recv(1)
                if not data:
                    return
                request += data
            words = request.split()
            if words[0] == b"lines":
                count, width = int(words[1]), int(words[2])
                line = bytes(ord("a") + i % 26 for i in range(width)) + b"\r\n"
                per_block = max(1, 1048576 // len(line))
                block = line * per_block
                while count >= per_block:
                    conn.sendall(block)
                    count -= per_block
                conn.sendall(line * count)
            elif words[0] == b"bytes":
                count = int(words[1])
                block = memoryview(bytes(range(256)) * 4096)
                while count > 0:
                    n = min(count, len(block))
                    conn.sendall(block[:n])
                    count -= n
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(LIFETIME)
            while conn.recv(65536):
                pass
        except (OSError, ValueError, IndexError):
            pass
        finally:
            conn.close()

    counts = {}
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1.0):
            role, kind = key.data
            sock = key.fileobj
            if role == "control":
                try:
                    if not sock.recv(4096):
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
            elif role == "listen":
                try:
                    conn, _ = sock.accept()
                except BlockingIOError:
                    continue
                if kind == "closer":
                    conn.setblocking(True)
                    conn.sendall(bytes((ord("0") + i % 10) for i in range(close_after)))
                    conn.shutdown(socket.SHUT_WR)
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, ("drain", kind))
                elif kind == "burst":
                    conn.setblocking(True)
                    message = b"0123456789abcde\n"
                    threading.Thread(target=send_burst, args=(conn, message * burst),
                                     daemon=True).start()
                elif kind == "trickle":
                    threading.Thread(target=trickle, args=(conn,), daemon=True).start()
                elif kind == "source":
                    conn.setblocking(True)
                    threading.Thread(target=serve_source, args=(conn,), daemon=True).start()
                else:
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, ("conn", kind))
            elif role in ("conn", "drain"):
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(sock)
                    if kind == "sink":
                        sock.setblocking(True)
                        try:
                            sock.sendall(b"%d" % counts.pop(sock, 0))
                        except OSError:
                            pass
                    sock.close()
                elif kind == "sink":
                    counts[sock] = counts.get(sock, 0) + len(data)
                elif kind == "echo":
                    sock.setblocking(True)
                    try:
                        sock.sendall(data)
                    except OSError:
                        pass
                    sock.setblocking(False)
            elif role == "udp":
                try:
                    data, sender = sock.recvfrom(65536)
                except BlockingIOError:
                    continue
                sock.sendto(("%s:%d " % sender).encode() + data, sender)


if __name__ == "__main__":
    main()
