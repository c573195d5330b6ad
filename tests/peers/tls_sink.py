#!/usr/bin/env python3
"""A TLS sink for the secure-channel benchmark, on 127.0.0.1 and an ephemeral port.

    tls_sink.py CONTROL_PORT [--no-tickets]

Makes a certificate for localhost and the CA that signed it with openssl in a temporary
folder (ca.der and localhost.der there too, for a client that trusts the CA), connects back to
the benchmark on 127.0.0.1:CONTROL_PORT and writes one line there naming its port and the
folder:

    tls=P dir=FOLDER

Each connection gets a thread: the handshake, then what the client sends. A client that
sends nothing and closes has only shaken hands. A client that sends a line "N" followed by
N bytes gets, once all of them came, the line "N" back; the bytes are read and dropped.

With --no-tickets the server issues no session tickets (TLS 1.3 then cannot resume), for
the benchmark's full handshakes against its resumed ones.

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


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_context(folder, tickets):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    # EC keys: the server's signing stays cheap, so the figures are the client's. The CA's
    # organization is the tests' own, so that their trust tool takes it out again.
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(folder, "req", "-x509", *ec, "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "1",
            "-subj", "/O=corvnet tests/CN=corvnet bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(folder, "req", *ec, "-keyout", key, "-out", "leaf.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl(folder, "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-set_serial", "0x%032x" % int.from_bytes(os.urandom(16), "big"), "-days", "1",
            "-extfile", "leaf.ext", "-out", cert)
    openssl(folder, "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
    openssl(folder, "x509", "-in", cert, "-outform", "DER", "-out", "localhost.der")
    with open(cert, "a") as chain, open(os.path.join(folder, "ca.pem")) as ca:
        chain.write(ca.read())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if not tickets:
        context.options |= ssl.OP_NO_TICKET
        context.num_tickets = 0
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
        context = make_context(folder, "--no-tickets" not in sys.argv[2:])
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(256)
        listener.setblocking(False)
        control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
        control.sendall(b"tls=%d dir=%s\n" % (listener.getsockname()[1], folder.encode()))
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
