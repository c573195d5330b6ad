#!/usr/bin/env python3
"""The file server and downloader over TLS, against each other and against curl.

Makes a certificate set for the run (tools/make-certificates: a CA, a server certificate for
localhost, its PFX), names the built corvtls.dll as the library's security provider (the
platform's has no server side) with corvconfig, and starts corvhttpd --tls under Wine on
127.0.0.1 and a free port. corvget must refuse the server while the run's CA is not trusted;
corvconfig then puts the CA into the current user's Root store. curl (given the CA) and
corvget fetch files one at a time and several at once; every copy must equal its original,
and both ends must print the security information of each connection: corvget the protocol,
a strong cipher, a valid certificate with its subject, issuer and dates, the server a line
for each client that completed the handshake. A path that leaves the root is refused over
TLS too. A caller that sends half a hello and stalls, or one that stops reading its answer,
delays no other client. corvget with corvtls's own client half (corvconfig client corvtls)
refuses the untrusted server too, and downloads over TLS 1.3 once the CA is trusted. openssl
s_client -reconnect resumes its session five times. Callers that fail
the handshake (that one, a plain HTTP request, a connection closed at once) are reported by the
server, which goes on serving and stops by itself after the requests it
was told of. A body without a length, from a server of the test's own, must be stored whole
when the server ends it with its close-notify, and refused when it cuts the connection
without one. Every step is bounded in time; the server is killed if it is still there at the
end, and the provider value and the CA are removed whatever happens.

Trusting a CA and naming a security provider are settings of the whole user, which every
other test program reading the shared prefix at the same time would see (a CA taken out of
the Root store while another process reads it can even hide that process's own CA). So the
Windows programs of this test run in a Wine prefix of their own, beside the shared one
(CORVNET_WINEPREFIX with "-https"; the build makes it), with a wine server started for the
test and stopped after it.

Tests that import a PFX must not run at once (the platform's imports share one key
container): CTest gives this one the lock "pfx_key_container". Its server key is the one the
tree's test certificates share, for the PFX imports of programs that hold no lock.

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from examples_support import (BINARY, SECRET, SOURCE, STEP_SECONDS, FileServer, Proxies, check,
                              fetch_at_once, free_port, make_tree, same_file, stop_reading,
                              verdict, windows_path, wine)

PFX_PASSWORD = "corvhttpd-test"
SERVER_NAME = "localhost"

sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
# shared_key: the key the tree's test certificates share; answer_request: one HTTP answer
from tls_peer import answer_request, shared_key  # noqa: E402


BODY = b"".join(b"body line %05d\n" % i for i in range(4000))


def serve_one_body(certs, key, clean):
    """A TLS server of the test's own on 127.0.0.1 for one request, answered with BODY as
    tls_peer.answer_request answers (no Content-Length, then a close-notify or a cut). Its
    port."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, "server.pem"), key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(STEP_SECONDS)

    def answer():
        try:
            client, _ = listener.accept()
            answer_request(context, client, BODY, clean)
        except OSError:
            pass
        finally:
            listener.close()

    threading.Thread(target=answer, daemon=True).start()
    return listener.getsockname()[1]


def run(command, seconds=STEP_SECONDS):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=seconds + 5)


def corvconfig(*args):
    return run(wine("corvconfig.exe", *args), 30)


def use_own_prefix():
    """Points this process's Wine programs at the test's own prefix and starts a persistent,
    warmed wine server there (its background services would hold our pipes open otherwise);
    true when it runs."""
    prefix = os.environ["CORVNET_WINEPREFIX"] + "-https"
    if not check(os.path.exists(os.path.join(prefix, ".corvnet-ready")),
                 "no prefix %s (the build makes it)" % prefix):
        return False
    os.environ["CORVNET_WINEPREFIX"] = os.environ["WINEPREFIX"] = prefix
    os.environ["WINEARCH"] = os.environ.get("CORVNET_WINEARCH", "win32")
    os.environ["WINEDEBUG"] = "-all"
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    started = subprocess.run(["setsid", "-w", "wineserver", "-p"], timeout=30, **quiet)
    # 2: a server runs there already (one an interrupted run left); it is used.
    if not check(started.returncode in (0, 2), "wineserver -p: %d" % started.returncode):
        return False
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=60, **quiet)
    return True


def stop_own_prefix():
    subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)


def main():
    for tool in ("curl", "openssl"):
        if not shutil.which(tool):
            print("%s is not installed (tools/setup.sh installs it)" % tool)
            return 1
    if not use_own_prefix():
        return 1
    work = tempfile.mkdtemp(prefix="corvhttpd-tls-")
    server = None
    proxies = Proxies()
    provider_set = trusted = False
    try:
        certs = os.path.join(work, "certs")
        shared_key(work, os.path.join(BINARY, "test-certificates", "leaf.key"))
        r = run([os.path.join(SOURCE, "tools", "make-certificates"), certs, PFX_PASSWORD,
                 os.path.join(work, "leaf.key")])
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
        parallel_curl, parallel_get = 3, 2
        requests = (2 + 2 + 2 + parallel_curl + parallel_get + 2 * (len(files) - 1) + 1 + 1 + 1
                    + 1)
        # corvget's refusals (one with each client half) come after the server's handshake;
        # s_client -reconnect shakes hands six times without a request.
        handshakes = requests + 2 + 6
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

        def corvget_command(name, dest):
            return wine("corvget.exe", base + name, windows_path(dest))

        def corvget(name, dest):
            return run(corvget_command(name, dest))

        # Until the run's CA is trusted, corvget refuses the server's certificate, with either
        # client half: the check is the library's.
        for half in ("platform", "corvtls"):
            own_client = half == "corvtls"
            if own_client:
                r = corvconfig("client", "corvtls")
                check(r.returncode == 0, "the client half was not chosen: %r" % r.stderr)
            r = corvget("big.bin", os.path.join(out, "untrusted.bin"))
            check(r.returncode == 1 and b"corvget: secure connect: " in r.stderr
                  and b"certificate" in r.stderr
                  and not os.path.exists(os.path.join(out, "untrusted.bin")),
                  "corvget (%s client) with the CA not trusted: rc %d, %r"
                  % (half, r.returncode, r.stderr))
        r = corvconfig("client")
        check(r.returncode == 0, "the client value was not removed: %r" % r.stderr)
        trusted = True
        r = corvconfig("trust", windows_path(ca))
        if not check(r.returncode == 0, "the CA was not trusted: %r" % r.stderr):
            return 1

        # A caller that sends half a hello and then nothing holds only its own handle: the
        # server answers another client at once (before, it waited out the caller's timeout,
        # ten seconds, inside the accept).
        staller = socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS)
        staller.sendall(b"\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03")
        r = curl("sub/small.bin", os.path.join(out, "beside-staller.bin"), "--max-time", "5")
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "beside-staller.bin")),
              "a stalled handshake held the server: %r" % r.stderr)
        staller.close()

        # A client that stops reading its answer holds only its own connection: a request
        # made meanwhile is answered at once (before, the server waited inside its write, for
        # up to the handle's ten seconds). 2 requests.
        reader = ssl.create_default_context(cafile=ca)
        stopped = stop_reading(port, "/big.bin?stopped",
                               lambda raw: reader.wrap_socket(raw, server_hostname=SERVER_NAME))
        r = curl("sub/small.bin?beside-stopped", os.path.join(out, "beside-stopped.bin"),
                 "--max-time", "5")
        check(r.returncode == 0 and same_file(os.path.join(root, "sub/small.bin"),
                                              os.path.join(out, "beside-stopped.bin")),
              "a client that stopped reading held the server: %r" % r.stderr)
        stopped.close()
        # A client coming back resumes its session: the server's tickets are shared by its
        # connections (openssl s_client -reconnect: one full handshake, five resumed).
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                            "-servername", SERVER_NAME, "-CAfile", ca, "-reconnect", "-tls1_2"],
                           input=b"", capture_output=True, timeout=STEP_SECONDS)
        check(r.stdout.count(b"Reused, TLSv1.2") == 5,
              "s_client -reconnect did not resume: %r" % r.stdout[-400:])
        # Over TLS the answer tells the client to keep to TLS for this host.
        r = curl("sub/small.bin", os.devnull, "-D", "-")
        check(r.returncode == 0 and b"\r\nStrict-Transport-Security: max-age=" in r.stdout,
              "no Strict-Transport-Security header: %r" % r.stdout)

        # One at a time, then several at once. curl asks for TLS 1.3, which the server gives
        # with the PFX's key (Wine's client, corvget's, stops at TLS 1.2).
        r = curl("big.bin", os.path.join(out, "curl.bin"), "--tlsv1.3")
        check(r.returncode == 0 and same_file(big, os.path.join(out, "curl.bin")),
              "curl's copy of big.bin differs: %r" % r.stderr)
        # corvget with corvtls's client half gets TLS 1.3.
        r = corvconfig("client", "corvtls")
        check(r.returncode == 0, "the client half was not chosen: %r" % r.stderr)
        r = corvget("big.bin", os.path.join(out, "corvget-own.bin"))
        check(r.returncode == 0 and same_file(big, os.path.join(out, "corvget-own.bin"))
              and re.search(rb"corvget: protocol TLS1_3, cipher AES_GCM 256 bits, hash SHA384 384 "
                            rb"bits, key exchange ECDHE, certificate VALID\r?\n", r.stdout),
              "corvget with corvtls's client: %r %r" % (r.stdout, r.stderr))
        r = corvconfig("client")
        check(r.returncode == 0, "the client value was not removed: %r" % r.stderr)
        r = corvget("big.bin", os.path.join(out, "corvget.bin"))
        check(r.returncode == 0 and same_file(big, os.path.join(out, "corvget.bin")),
              "corvget's copy of big.bin differs: %r %r" % (r.stdout, r.stderr))
        # Through a SOCKS5 proxy that resolves the name: the TLS session is with the server,
        # inside the tunnel, and its certificate is checked for the server's name. 1 request.
        if proxies.start():
            dest = os.path.join(out, "corvget-proxy.bin")
            r = run(wine("corvget.exe", "--proxy", proxies.url("socks5h", "socks5"), base + "big.bin",
                         windows_path(dest)))
            check(r.returncode == 0 and same_file(big, dest)
                  and b"certificate VALID" in r.stdout,
                  "corvget through a proxy: %r %r" % (r.stdout, r.stderr))
        strength = re.search(
            rb"corvget: protocol TLS1_2, cipher AES_GCM (\d+) bits, hash SHA\d+ \d+ bits, "
            rb"key exchange ECDHE, certificate VALID\r?\n", r.stdout)
        check(strength and int(strength.group(1)) >= 128
              and b"corvget: subject CN=localhost, O=corvnet examples\r\n" in r.stdout
              and re.search(rb"corvget: issuer CN=corvnet example CA \w+, O=corvnet examples\r?\n",
                            r.stdout)
              and re.search(rb"corvget: valid from \d{4}-.* to \d{4}-.* UTC\r?\n", r.stdout),
              "corvget's security information: %r" % r.stdout)
        jobs = [(os.path.join(out, "parallel-curl-%d.bin" % i),
                 curl_command("big.bin", os.path.join(out, "parallel-curl-%d.bin" % i)))
                for i in range(parallel_curl)]
        jobs += [(os.path.join(out, "parallel-get-%d.bin" % i),
                  corvget_command("big.bin", os.path.join(out, "parallel-get-%d.bin" % i)))
                 for i in range(parallel_get)]
        fetch_at_once(jobs, big)

        # A body without a length ends where its server ends it: at the close-notify, at once
        # (not by the reader's timeout); a cut without one must not pass for the whole body.
        for clean in (True, False):
            dest = os.path.join(out, "body-%s.txt" % ("clean" if clean else "cut"))
            body_port = serve_one_body(certs, os.path.join(work, "leaf.key"), clean)
            started = time.monotonic()
            r = run(wine("corvget.exe", "https://%s:%d/body" % (SERVER_NAME, body_port),
                         windows_path(dest)))
            took = time.monotonic() - started
            if clean:
                with open(dest, "rb") as f:
                    check(r.returncode == 0 and f.read() == BODY,
                          "corvget did not store the body its server ended cleanly: %r %r"
                          % (r.stdout, r.stderr))
                print("corvget read a body ended by close-notify in %.2f s" % took)
            else:
                check(r.returncode == 1 and b"corvget: receiving the body: " in r.stderr
                      and b"close-notify" in r.stderr,
                      "corvget took a cut body: rc %d, %r" % (r.returncode, r.stderr))

        # Callers that never get through the handshake: not requests, and no harm done.
        r = run(["curl", "-sS", "--max-time", "20", "-o", os.devnull,
                 "http://127.0.0.1:%d/big.bin" % port], 20)
        check(r.returncode != 0, "a plain request to the TLS port got an answer: %r" % r.stdout)
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS):
            pass

        for name in files:
            if name == "big.bin":
                continue
            for tool in (curl, corvget):
                dest = os.path.join(out, "%s-%s" % (tool.__name__, name.replace("/", "-")))
                r = tool(name, dest)
                check(r.returncode == 0 and same_file(os.path.join(root, name), dest),
                      "%s's copy of %s differs: %r" % (tool.__name__, name, r.stderr))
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
        check(server_log.count(b"corvhttpd: secure accept: ") == 3,
              "the three failed handshakes were not all reported: %r" % server_log[-600:])
        clients = re.findall(rb"corvhttpd: client \d+: protocol TLS1_[23], cipher "
                             rb"(?:AES_GCM|CHACHA20_POLY1305) (\d+) bits, hash SHA\d+ \d+ bits, "
                             rb"key exchange ECDHE, "
                             rb".*certificate VALID\r?\n", server_log)
        check(len(clients) == handshakes and all(int(bits) >= 128 for bits in clients),
              "the server printed %d of %d clients' security information: %r"
              % (len(clients), handshakes, server_log[:800]))
        check(b": protocol TLS1_3, cipher " in server_log,
              "no client was served over TLS 1.3: %r" % server_log[:800])
    finally:
        if server:
            server.kill()
        proxies.stop()
        if trusted:
            r = corvconfig("untrust", windows_path(ca))
            check(r.returncode == 0, "the CA was not removed: %r" % r.stderr)
        if provider_set:
            corvconfig("client")
            r = corvconfig("provider")
            check(r.returncode == 0, "the provider value was not removed: %r" % r.stderr)
        shutil.rmtree(work, ignore_errors=True)
        stop_own_prefix()
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
