#!/usr/bin/env python3
"""An address-echo service and a recording web proxy for the external-address tests, both on
127.0.0.1 and ephemeral ports.

    address_service.py CONTROL_PORT

Connects back to the test on 127.0.0.1:CONTROL_PORT and writes one line there:

    service=P proxy=Q

  service  answers each HTTP request with a small page holding "External Address: ADDR",
           where ADDR is 203.0.113.7 (a documentation address nothing ever connects to)
  proxy    reads one request, remembers its request line and its Host header, and answers
           as the service does (it never forwards anything)

On the control connection the test can then send one command a line, answered with a line:

    count             -> "service=N proxy=M": the requests each has had so far
    last              -> the proxy's last request line and Host header, separated by " | "
    reply TEXT        -> "ok": the service answers TEXT (with "\\n" for a line end) from now on

It exits as soon as the control connection closes, and after ten minutes whatever happens.
"""
import socket
import sys
import threading
import time

LIFETIME = 600
state = {"service": 0, "proxy": 0, "last": "", "reply": "External Address: 203.0.113.7\n"}
lock = threading.Lock()


def read_request(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def answer(conn, kind):
    try:
        request = read_request(conn)
        lines = request.split("\r\n")
        host = next((l[5:].strip() for l in lines if l.lower().startswith("host:")), "")
        with lock:
            state[kind] += 1
            if kind == "proxy":
                state["last"] = lines[0] + " | " + host
            body = state["reply"]
        conn.sendall(("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
                     .encode("latin-1"))
    except OSError:
        pass
    finally:
        conn.close()


def serve(listener, kind):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=answer, args=(conn, kind), daemon=True).start()


def main():
    control = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    ports = {}
    for kind in ("service", "proxy"):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        ports[kind] = s.getsockname()[1]
        threading.Thread(target=serve, args=(s, kind), daemon=True).start()
    control.sendall(("service=%d proxy=%d\n" % (ports["service"], ports["proxy"])).encode())
    threading.Timer(LIFETIME, lambda: sys.exit(0)).start()
    buffer = b""
    while True:
        chunk = control.recv(4096)
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            command = line.decode().strip()
            with lock:
                if command == "count":
                    out = "service=%d proxy=%d" % (state["service"], state["proxy"])
                elif command == "last":
                    out = state["last"]
                elif command.startswith("reply "):
                    state["reply"] = command[6:].replace("\\n", "\n")
                    out = "ok"
                else:
                    out = "?"
            control.sendall((out + "\n").encode())
    sys.exit(0)


if __name__ == "__main__":
    try:
        main()
    finally:
        import os
        os._exit(0)
