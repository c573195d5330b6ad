#!/usr/bin/env python3
"""A TLS sink for the secure-channel benchmark, on 127.0.0.1 and an ephemeral port.

    tls_sink.py CONTROL_PORT

Makes a self-signed certificate for localhost with openssl in a temporary folder, connects
back to the benchmark on 127.0.0.1:CONTROL_PORT and writes one line there naming its port:

    tls=P

Each connection gets a thread: the handshake, then what the client sends. A client that
sends nothing and closes has only shaken hands. A client that sends a line "N" followed by
N bytes gets, once all of them came, the line "N" back; the bytes are read and dropped.

It exits, removing the folder, as soon as the control connection closes, which happens at
the latest when the benchmark ends; also after ten minutes whatever happens.
"""
import os
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

LIFETIME = 600


def make_context(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    # An EC key: the server's signing stays cheap, so the figures are the client's.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def serve(context, raw):
    buf = bytearray(65536)
    try:
        raw.settimeout(60)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        header = b""
        while not header.endswith(b"\n") and len(header) < 32:
            data = conn.recv(1)
            if not data:
                return
            header += data
        total = int(header)
        left = total
        while left > 0:
            n = conn.recv_into(buf, min(left, len(buf)))
            if n == 0:
                return
            left -= n
        conn.sendall(b"%d\n" % total)
        while conn.recv_into(buf):
            pass
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


def main():
    control_port = int(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="corvnet-tls-")
    try:
        context = make_context(folder)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(256)
        listener.setblocking(False)
        control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
        control.sendall(b"tls=%d\n" % listener.getsockname()[1])
        control.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(listener, selectors.EVENT_READ, "listen")
        sel.register(control, selectors.EVENT_READ, "control")
        deadline = time.monotonic() + LIFETIME
        while time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1.0):
                if key.data == "control":
                    try:
                        if not control.recv(4096):
                            return
                    except BlockingIOError:
                        pass
                    except OSError:
                        return
                    continue
                try:
                    raw, _ = listener.accept()
                except BlockingIOError:
                    continue
                raw.setblocking(True)
                threading.Thread(target=serve, args=(context, raw), daemon=True).start()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
