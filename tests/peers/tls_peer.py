#!/usr/bin/env python3
"""Certificates and TLS servers for the secure-channel tests, made with the openssl command.

    tls_peer.py make DIR [--key FILE]
    tls_peer.py serve CONTROL_PORT DIR

make: makes the test certificates into DIR, unless DIR already holds a complete set made
within the last twelve hours (the set is made beside DIR and renamed into place, so a set
that DIR holds is always whole). The test run's set-up step (CTest's fixture
"test_certificates") calls it once, before any test program starts; nothing else writes DIR
during the run. Exits 0, or 1 with the reason on standard error.

serve: connects back to the test program on 127.0.0.1:CONTROL_PORT, writes one line there:

    ready DIR            (the set in DIR is complete)
    error TEXT           (it is not; the helper then exits)

and then takes commands on the control connection, one a line, answering each with one line:

    serve CERT [CHAIN] [-- S_SERVER_ARGS...]
        starts `openssl s_server` on 127.0.0.1 and an ephemeral port with CERT.pem and the
        set's key (CHAIN.pem, when given and not "-", is sent along as the chain) in -rev
        mode (each line the client sends comes back reversed) unless S_SERVER_ARGS name
        -WWW, -www or -HTTP; answers "port P" once it listens, or "error TEXT"
    stall CERT
        starts a TLS server of this helper's own on 127.0.0.1 and an ephemeral port with
        CERT.pem and the set's key: it completes the handshake with each client and then
        never reads again, holding the connection open (a peer that stops reading); answers
        "port P"
    reply CERT clean|cut
        starts a TLS server of this helper's own on 127.0.0.1 and an ephemeral port with
        CERT.pem and the set's key: it reads each client's request (up to an empty line) and
        answers "HTTP/1.0 200 OK", an empty line and a body of REPLY_BYTES bytes, with no
        Content-Length; then, with clean, sends its close-notify and closes, and with cut,
        closes the TCP connection without one (a truncation); answers "port P"
    stop P
        stops the server on port P; answers "stopped"

When the control connection closes (at the latest when the test program ends) it stops every
server and exits; it also exits after ten minutes whatever happens. It never changes DIR.

With --key, the leaves' key is FILE, made there by the first helper that finds it missing and
kept for later ones: every PFX import of the platform's CryptoAPI goes into one shared default
key container, so programs that import a PFX at the same time must all bring the same key.

The set, each certificate as NAME.pem and NAME.der, all leaves sharing leaf.key:

    ca            the test CA (the set-up step trusts it for the run), a fresh name each time
    localhost     for "localhost": DNS:localhost and IP:127.0.0.1, signed by ca
    othername     for "other.invalid" only, signed by ca
    addressname   CN=127.0.0.1 with DNS:localhost and DNS:127.0.0.1 (the address as a name,
                  not as an address entry), signed by ca
    expired       for localhost, valid in January 2020 only, signed by ca
    notyet        for localhost, valid from 2090 on, signed by ca
    selfsigned    for localhost, its own issuer
    selfsigned-other, expired-other
                  the same as selfsigned and expired, for other.invalid only: two faults
    stranger-ca   a CA nobody trusts
    stranger      for localhost, signed by stranger-ca
    client        CN=corvnet test client, for client authentication only, signed by ca
    localhost.pfx, client.pfx
                  the localhost and the client certificate with the key, password "corvnet"
    complete      written last: the set is whole
"""
import os
import secrets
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
# The body a "reply" server sends: its lines count up, so a test can tell what came.
REPLY_BYTES = 50000
PFX_PASSWORD = "corvnet"
COMPLETE = "complete"
# Written into COMPLETE: a set made by an older helper, without every certificate of this
# one, is made again.
SET_VERSION = "3"
# A set older than this is made again: its certificates are valid for two days.
SET_MAX_AGE = 12 * 3600


def openssl(directory, *args):
    result = subprocess.run(("openssl",) + args, cwd=directory, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], result.stdout.decode(errors="replace")
                                               .strip().replace("\n", " | ")))


def write(directory, name, text):
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def leaf_extensions(names, addresses=()):
    alt = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
    return ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % alt)


# openssl ca, for the leaves whose validity lies elsewhere than from now on.
CA_CONFIG = """[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
"""


def make_key(directory, name):
    openssl(directory, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            name)


def shared_key(directory, path):
    """Copies the shared leaf key into the set as leaf.key, making it first when it is missing:
    the first helper to link its new key into place wins, the others take that one."""
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        make_key(directory, "new.key")
        try:
            os.link(os.path.join(directory, "new.key"), path)
        except FileExistsError:
            pass
    shutil.copyfile(path, os.path.join(directory, "leaf.key"))


def make_set(directory, key_path):
    run = secrets.token_hex(4)
    org = "/O=corvnet tests"
    for key in ("ca.key", "stranger-ca.key"):
        make_key(directory, key)
    if key_path:
        shared_key(directory, key_path)
    else:
        make_key(directory, "leaf.key")
    for ca, cn in (("ca", "corvnet test CA " + run), ("stranger-ca", "corvnet stranger CA " + run)):
        openssl(directory, "req", "-new", "-x509", "-key", ca + ".key", "-out", ca + ".pem",
                "-days", "2", "-subj", "/CN=%s%s" % (cn, org), "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign")
    openssl(directory, "req", "-new", "-key", "leaf.key", "-out", "localhost.csr", "-subj",
            "/CN=localhost" + org)
    openssl(directory, "req", "-new", "-key", "leaf.key", "-out", "othername.csr", "-subj",
            "/CN=other.invalid" + org)
    openssl(directory, "req", "-new", "-key", "leaf.key", "-out", "addressname.csr", "-subj",
            "/CN=127.0.0.1" + org)
    openssl(directory, "req", "-new", "-key", "leaf.key", "-out", "client.csr", "-subj",
            "/CN=corvnet test client" + org)
    write(directory, "localhost.ext", leaf_extensions(["localhost"], ["127.0.0.1"]))
    write(directory, "client.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=clientAuth\nsubjectKeyIdentifier=hash\n"
          "authorityKeyIdentifier=keyid\n")
    write(directory, "othername.ext", leaf_extensions(["other.invalid"]))
    write(directory, "addressname.ext", leaf_extensions(["localhost", "127.0.0.1"]))
    for name, ca, csr in (("localhost", "ca", "localhost"), ("othername", "ca", "othername"),
                          ("addressname", "ca", "addressname"), ("client", "ca", "client"),
                          ("stranger", "stranger-ca", "localhost")):
        openssl(directory, "x509", "-req", "-in", csr + ".csr", "-CA", ca + ".pem", "-CAkey",
                ca + ".key", "-set_serial", "0x" + secrets.token_hex(8), "-days", "2",
                "-extfile", csr + ".ext", "-out", name + ".pem")
    for name, host, alt in (("selfsigned", "localhost", "DNS:localhost,IP:127.0.0.1"),
                            ("selfsigned-other", "other.invalid", "DNS:other.invalid")):
        openssl(directory, "req", "-new", "-x509", "-key", "leaf.key", "-out", name + ".pem",
                "-days", "2", "-subj", "/CN=%s%s" % (host, org), "-addext",
                "subjectAltName=" + alt, "-addext", "extendedKeyUsage=serverAuth")
    write(directory, "ca.cnf", CA_CONFIG)
    write(directory, "index.txt", "")
    write(directory, "serial", secrets.token_hex(8) + "\n")
    os.mkdir(os.path.join(directory, "issued"))
    for name, csr, start, end in (
            ("expired", "localhost", "20200101000000Z", "20200201000000Z"),
            ("expired-other", "othername", "20200101000000Z", "20200201000000Z"),
            ("notyet", "localhost", "20900101000000Z", "20900201000000Z")):
        openssl(directory, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                "ca.key", "-in", csr + ".csr", "-out", name + ".pem", "-startdate", start,
                "-enddate", end, "-extfile", csr + ".ext", "-notext")
    for name in ("ca", "localhost", "othername", "addressname", "client", "expired",
                 "expired-other", "notyet", "selfsigned", "selfsigned-other", "stranger-ca",
                 "stranger"):
        openssl(directory, "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")
    for name in ("localhost", "client"):
        openssl(directory, "pkcs12", "-export", "-in", name + ".pem", "-inkey", "leaf.key",
                "-out", name + ".pfx", "-passout", "pass:" + PFX_PASSWORD)


class Servers:
    """The s_server processes this helper started, and its own stalling servers, by port."""

    def __init__(self, directory):
        self.directory = directory
        self.running = {}
        self.stalled = {}  # port: (listener, connections) of the servers that stop reading

    def serve(self, words):
        extra = []
        if "--" in words:
            extra = words[words.index("--") + 1:]
            words = words[:words.index("--")]
        if not words:
            return "error no certificate named"
        command = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", words[0] + ".pem",
                   "-key", "leaf.key"]
        # -rev unless the arguments choose another mode: s_server takes -rev over -WWW.
        if not set(extra) & {"-WWW", "-www", "-HTTP"}:
            command.append("-rev")
        if len(words) > 1 and words[1] != "-":
            command += ["-cert_chain", words[1] + ".pem"]
        process = subprocess.Popen(command + extra, cwd=self.directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        found = []

        def watch():
            # s_server names the address it listens on in a line "ACCEPT 127.0.0.1:P"; what
            # it prints afterwards is read and dropped so that it never blocks on the pipe.
            for line in process.stdout:
                if not found and line.startswith(b"ACCEPT"):
                    found.append(int(line.split(b":")[-1]))
                    listening.set()
            listening.set()

        listening = threading.Event()
        threading.Thread(target=watch, daemon=True).start()
        listening.wait(15)
        if not found:
            self.kill(process)
            return "error s_server did not start"
        self.running[found[0]] = process
        return "port %d" % found[0]

    def listen(self, certificate, take):
        """A TLS context with CERTIFICATE.pem and the set's key, and a loopback listener whose
        connections go to take(context, client) on its accepting thread; the port."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.directory, certificate + ".pem"),
                                os.path.join(self.directory, "leaf.key"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        held = []

        def run():
            while True:
                try:
                    client, _ = listener.accept()
                except OSError:
                    return
                take(context, client, held)

        threading.Thread(target=run, daemon=True).start()
        port = listener.getsockname()[1]
        self.stalled[port] = (listener, held)
        return "port %d" % port

    def stall(self, words):
        if len(words) != 1:
            return "error stall takes one certificate"

        def take(context, client, held):
            client.settimeout(20)
            try:
                # Small buffers, so that a client's writes fill them soon.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                held.append(context.wrap_socket(client, server_side=True))
            except (OSError, ssl.SSLError):
                client.close()

        return self.listen(words[0], take)

    def reply(self, words):
        if len(words) != 2 or words[1] not in ("clean", "cut"):
            return "error reply takes a certificate and clean or cut"
        clean = words[1] == "clean"

        def take(context, client, held):
            threading.Thread(target=answer_request, args=(context, client, reply_body(), clean),
                             daemon=True).start()

        return self.listen(words[0], take)

    def stop(self, port):
        process = self.running.pop(port, None)
        if process:
            self.kill(process)
        stalled = self.stalled.pop(port, None)
        if stalled:
            stalled[0].close()
            for connection in stalled[1]:
                connection.close()
        return "stopped"

    @staticmethod
    def kill(process):
        process.kill()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        for port in list(self.running) + list(self.stalled):
            self.stop(port)


def answer_request(context, client, body, clean):
    """Serves one HTTP/1.0 request on an accepted connection over TLS: reads the request (up
    to an empty line), answers "200 OK" with BODY and no Content-Length, then ends with its
    close-notify (clean) or closes the TCP connection without one (a truncation)."""
    client.settimeout(20)
    try:
        tls = context.wrap_socket(client, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = tls.recv(4096)
            if not chunk:
                break
            request += chunk
        tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
        if clean:
            tls.unwrap().close()
        else:
            # The TCP end without the TLS one: the socket's own shutdown.
            tls.shutdown(socket.SHUT_RDWR)
            tls.close()
    except (OSError, ssl.SSLError, ValueError):
        client.close()


def reply_body():
    lines = []
    size = 0
    number = 0
    while size < REPLY_BYTES:
        line = b"line %06d of the reply body\n" % number
        lines.append(line)
        size += len(line)
        number += 1
    return b"".join(lines)[:REPLY_BYTES]


def set_is_complete(directory):
    marker = os.path.join(directory, COMPLETE)
    if not os.path.exists(marker) or time.time() - os.path.getmtime(marker) >= SET_MAX_AGE:
        return False
    with open(marker) as f:
        return f.read() == SET_VERSION


def make(directory, key_path):
    """Makes the set into directory unless a recent complete one is there; 0 or 1."""
    directory = os.path.abspath(directory)
    if set_is_complete(directory):
        return 0
    parent = os.path.dirname(directory)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=os.path.basename(directory) + ".new-", dir=parent)
    try:
        make_set(work, key_path)
        write(work, COMPLETE, SET_VERSION)
        shutil.rmtree(directory, ignore_errors=True)
        os.rename(work, directory)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("tls_peer.py: the test certificates could not be made: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def serve(control_port, directory):
    control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
    servers = Servers(directory)
    try:
        if not set_is_complete(directory):
            control.sendall(("error no complete certificate set in %s (the run's set-up step "
                             "makes it)\n" % directory).encode())
            return
        control.sendall(("ready %s\n" % directory).encode())
        control.settimeout(None)
        selector = selectors.DefaultSelector()
        selector.register(control, selectors.EVENT_READ)
        pending = b""
        deadline = time.monotonic() + LIFETIME
        while time.monotonic() < deadline:
            if not selector.select(timeout=1.0):
                continue
            try:
                data = control.recv(4096)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if words and words[0] == "serve":
                    answer = servers.serve(words[1:])
                elif words and words[0] == "stall":
                    answer = servers.stall(words[1:])
                elif words and words[0] == "reply":
                    answer = servers.reply(words[1:])
                elif len(words) == 2 and words[0] == "stop":
                    answer = servers.stop(int(words[1]))
                else:
                    answer = "error unknown command"
                control.sendall((answer + "\n").encode())
    finally:
        servers.stop_all()
        control.close()


def main():
    args = sys.argv[1:]
    if len(args) in (2, 4) and args[0] == "make" and (len(args) == 2 or args[2] == "--key"):
        return make(args[1], args[3] if len(args) == 4 else None)
    if len(args) == 3 and args[0] == "serve":
        serve(int(args[1]), os.path.abspath(args[2]))
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
