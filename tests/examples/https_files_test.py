#!/usr/bin/env python3
"""The file server over TLS, against curl.

Makes a certificate set for the run (tools/make-certificates: a CA, a server certificate for
localhost, its PFX), names the built corvtls.dll as the library's security provider (the
platform's has no server side) with corvconfig, and starts corvhttpd --tls under Wine on
127.0.0.1 and a free port. curl, trusting only the run's CA, fetches files one at a time and
several at once; every copy must equal its original. A path that leaves the root is refused
over TLS too. Callers that fail the handshake (a plain HTTP request, a connection closed at
once) are reported by the server, which goes on serving and stops by itself after the
requests it was told of. Every step is bounded in time; the server is killed if it is still
there at the end, and the provider value is removed whatever happens.

Tests that import a PFX must not run at once (the platform's imports share one key
container): CTest gives this one the lock "pfx_key_container".

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from examples_support import (BINARY, SECRET, SOURCE, STEP_SECONDS, FileServer, check,
                              fetch_at_once, free_port, make_tree, same_file, verdict,
                              windows_path, wine)

PFX_PASSWORD = "corvhttpd-test"
SERVER_NAME = "localhost"  # the platform's name check does not match address entries


def run(command, seconds=STEP_SECONDS):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=seconds + 5)


def corvconfig(*args):
    return run(wine("corvconfig.exe", *args), 30)


def main():
    for tool in ("curl", "openssl"):
        if not shutil.which(tool):
            print("%s is not installed (tools/setup.sh installs it)" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="corvhttpd-tls-")
    server = None
    provider_set = False
    try:
        certs = os.path.join(work, "certs")
        r = run([os.path.join(SOURCE, "tools", "make-certificates"), certs, PFX_PASSWORD])
        if not check(r.returncode == 0, "no certificates: %r" % r.stderr):
            return 1
        ca = os.path.join(certs, "ca.pem")
        provider = windows_path(os.path.join(BINARY, "bin", "corvtls.dll")).replace("/", "\\")
        provider_set = True
        r = corvconfig("provider", provider)
        if not check(r.returncode == 0, "the provider was not set: %r" % r.stderr):
            return 1

        files = {
            "big.bin": 8 * 1048576 + 12345,  # many records, more than the sockets' buffers
            "sub/small.bin": 1000,
            "empty.bin": 0,
        }
        root, out = make_tree(work, files)
        big = os.path.join(root, "big.bin")

        port = free_port()
        base = "https://%s:%d/" % (SERVER_NAME, port)
        parallel = 3
        requests = 1 + parallel + (len(files) - 1) + 1 + 1
        server = FileServer(port, os.path.join(work, "server.txt"), "--tls",
                            windows_path(os.path.join(certs, "server.pfx")), PFX_PASSWORD,
                            SERVER_NAME, str(port), windows_path(root), str(requests))
        if not server.start():
            return 1

        def curl_command(name, dest, *extra):
            return ["curl", "-sS", "--fail", "--max-time", str(STEP_SECONDS), "--cacert", ca,
                    *extra, "-o", dest, base + name]

        def curl(name, dest, *extra):
            return run(curl_command(name, dest, *extra))

        # One at a time, then several at once.
        r = curl("big.bin", os.path.join(out, "curl.bin"))
        check(r.returncode == 0 and same_file(big, os.path.join(out, "curl.bin")),
              "curl's copy of big.bin differs: %r" % r.stderr)
        fetch_at_once([(os.path.join(out, "parallel-curl-%d.bin" % i),
                        curl_command("big.bin", os.path.join(out, "parallel-curl-%d.bin" % i)))
                       for i in range(parallel)], big)

        # Callers that never get through the handshake: not requests, and no harm done.
        r = run(["curl", "-sS", "--max-time", "20", "-o", os.devnull,
                 "http://127.0.0.1:%d/big.bin" % port], 20)
        check(r.returncode != 0, "a plain request to the TLS port got an answer: %r" % r.stdout)
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS):
            pass

        for name in files:
            if name != "big.bin":
                dest = os.path.join(out, name.replace("/", "-"))
                r = curl(name, dest)
                check(r.returncode == 0 and same_file(os.path.join(root, name), dest),
                      "curl's copy of %s differs: %r" % (name, r.stderr))
        r = run(["curl", "-sS", "--max-time", str(STEP_SECONDS), "--cacert", ca, "--path-as-is",
                 "-w", "%{http_code}", "-o", os.path.join(out, "refused.txt"),
                 base + "../secret.txt"])
        with open(os.path.join(out, "refused.txt"), "rb") as f:
            check(r.stdout == b"400" and SECRET not in f.read(),
                  "a path leaving the root: %r %r" % (r.stdout, r.stderr))

        # The last request the server takes.
        r = curl("sub/small.bin", os.path.join(out, "last.bin"))
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "last.bin")),
              "the last request failed: %r" % r.stderr)
        server.stops_after(requests)
        server_log = server.log()
        check(server_log.count(b"corvhttpd: secure accept: ") == 2,
              "the two failed handshakes were not both reported: %r" % server_log[-600:])
    finally:
        if server:
            server.kill()
        if provider_set:
            r = corvconfig("provider")
            check(r.returncode == 0, "the provider value was not removed: %r" % r.stderr)
        shutil.rmtree(work, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
