#!/usr/bin/env python3
"""A plain Linux echo server for the demonstration: PORT on 127.0.0.1 (or on the loopback
address given second, such as ::1), one client, then exits (or after 30 seconds whatever
happens)."""
import socket
import sys

address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
server = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((address, int(sys.argv[1])))
server.listen(1)
server.settimeout(30)
print("linux echo: listening on %s port %s" % (address, sys.argv[1]), flush=True)
conn, peer = server.accept()
conn.settimeout(30)
while True:
    data = conn.recv(4096)
    if not data:
        break
    conn.sendall(data)
conn.close()
