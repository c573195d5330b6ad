#!/usr/bin/env python3
"""A plain Linux echo server for the demonstration: 127.0.0.1:PORT, one client, then exits
(or after 30 seconds whatever happens)."""
import socket
import sys

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(1)
server.settimeout(30)
print("linux echo: listening on 127.0.0.1:%s" % sys.argv[1], flush=True)
conn, peer = server.accept()
conn.settimeout(30)
while True:
    data = conn.recv(4096)
    if not data:
        break
    conn.sendall(data)
conn.close()
