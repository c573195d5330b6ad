#!/usr/bin/env python3
"""The examples through proxies nobody here wrote: microsocks (SOCKS5, with and without a
user and password) and tinyproxy (HTTP CONNECT, with and without Basic authentication),
started by tests/peers/proxy_servers.py on the loopback.

corvhttpd serves random files on 127.0.0.1; curl fetches one through each proxy as a check
of the proxies themselves, then corvget --proxy fetches it through each kind, by a name only
the proxy resolves, and every copy must equal the original. A wrong password fails corvget
with the library's error text. inetcat -x sends lines through the SOCKS5 proxy to an echo
server and gets them back. The server must stop by itself after the requests it was told
of; every step is bounded in time.

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import shutil
import subprocess
import sys
import tempfile

from examples_support import (STEP_SECONDS, FileServer, Proxies, check, free_port, make_tree,
                              same_file, verdict, windows_path, wine)


def main():
    if not shutil.which("curl"):
        print("curl is not installed (tools/setup.sh installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="corvproxy-")
    server = None
    proxies = Proxies()
    try:
        root, out = make_tree(work, {"file.bin": 3 * 1048576 + 321})
        original = os.path.join(root, "file.bin")
        if not proxies.start():
            return verdict()
        via = [
            ("socks5h", proxies.url("socks5h", "socks5")),
            ("socks5-auth", proxies.url("socks5h", "socks5auth", "corv:s3cret%20pass@")),
            ("http", proxies.url("http", "http")),
            ("http-auth", proxies.url("http", "httpauth", "corv:s3cret@")),
        ]
        port = free_port()
        server = FileServer(port, os.path.join(work, "server.txt"), str(port), windows_path(root),
                            str(2 + len(via)))
        if not server.start():
            return verdict()
        url = "http://localhost:%d/file.bin" % port

        # curl through the same proxies: the proxies work, whatever the library does.
        for name, args in (("socks5h", ["-x", proxies.url("socks5h", "socks5")]),
                           ("http", ["-p", "-x", proxies.url("http", "http")])):
            dest = os.path.join(out, "curl-%s.bin" % name)
            r = subprocess.run(["curl", "-sS", "--fail", "--max-time", str(STEP_SECONDS), *args,
                                "-o", dest, url], capture_output=True, timeout=STEP_SECONDS + 5)
            check(r.returncode == 0 and same_file(original, dest),
                  "curl through %s: %r" % (name, r.stderr))

        for name, proxy in via:
            dest = os.path.join(out, "corvget-%s.bin" % name)
            r = subprocess.run(wine("corvget.exe", "--proxy", proxy, url, windows_path(dest)),
                               capture_output=True, timeout=STEP_SECONDS)
            check(r.returncode == 0 and same_file(original, dest),
                  "corvget through %s: rc %d, %r" % (name, r.returncode, r.stdout[-300:]))

        r = subprocess.run(wine("corvget.exe", "--proxy",
                                proxies.url("socks5h", "socks5auth", "corv:wrong@"), url,
                                windows_path(os.path.join(out, "refused.bin"))),
                           capture_output=True, timeout=STEP_SECONDS)
        check(r.returncode == 1 and b"Unable to login to proxy server" in r.stderr + r.stdout,
              "corvget with a wrong password: rc %d, %r" % (r.returncode, r.stderr + r.stdout))

        r = subprocess.run(wine("inetcat.exe", "-x", proxies.url("socks5h", "socks5"), "localhost",
                                proxies.ports["echo4"]),
                           input=b"through the proxy\r\nand back\r\n", capture_output=True,
                           timeout=STEP_SECONDS)
        check(r.returncode == 0 and b"through the proxy" in r.stdout and b"and back" in r.stdout,
              "inetcat -x: rc %d, %r %r" % (r.returncode, r.stdout, r.stderr))

        server.stops_after(2 + len(via))
        return verdict()
    finally:
        if server:
            server.kill()
        proxies.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
