#!/usr/bin/env python3
"""A Linux-side TCP client for the tests, on 127.0.0.1 only.

    client.py PORT RESULT_FILE [TEXT]

Connects to 127.0.0.1:PORT, sends TEXT when given, then reads until the server ends the
connection, and writes what it saw to RESULT_FILE (made whole at once, by a rename):

    data:<everything received, as text>
    end:eof | end:reset | end:timeout | end:connect-failed

It gives up after ten seconds, so it never outlives the test that started it by much.
"""
import os
import socket
import sys
import time

LIMIT = 10.0


def main():
    port = int(sys.argv[1])
    result_file = sys.argv[2]
    text = sys.argv[3] if len(sys.argv) > 3 else None
    received = b""
    deadline = time.monotonic() + LIMIT
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    except OSError:
        end = "connect-failed"
    else:
        end = "timeout"
        try:
            if text is not None:
                conn.sendall(text.encode())
            while time.monotonic() < deadline:
                conn.settimeout(max(0.1, deadline - time.monotonic()))
                chunk = conn.recv(65536)
                if not chunk:
                    end = "eof"
                    break
                received += chunk
        except ConnectionResetError:
            end = "reset"
        except socket.timeout:
            end = "timeout"
        except OSError:
            end = "reset"
        conn.close()
    partial = result_file + ".part"
    with open(partial, "w") as f:
        f.write("data:%s\nend:%s\n" % (received.decode(errors="replace"), end))
    os.replace(partial, result_file)


if __name__ == "__main__":
    main()
