#!/usr/bin/env python3
"""TLS clients one after another, for the server tests, on 127.0.0.1 only.

    tls_clients.py PORT COUNT RESULT_FILE

Makes COUNT connections to 127.0.0.1:PORT in turn: each completes a TLS handshake (the
server's certificate is not checked: the test is about the server), sends one byte, reads
until the server ends the connection and closes. Writes "done N failed M" to RESULT_FILE
(made whole at once, by a rename) when all are through. Gives up after two minutes in all.
"""
import os
import socket
import ssl
import sys
import time

LIMIT = 120.0


def main():
    port, count, result_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + LIMIT
    done = failed = 0
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(b"x")
                    while tls.recv(4096):
                        pass
            done += 1
        except (OSError, ssl.SSLError):
            failed += 1
    partial = result_file + ".part"
    with open(partial, "w") as f:
        f.write("done %d failed %d\n" % (done, failed))
    os.replace(partial, result_file)


if __name__ == "__main__":
    main()
