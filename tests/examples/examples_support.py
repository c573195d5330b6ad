"""What the tests of the example programs share: running them under Wine, free ports on
127.0.0.1, the file server, a client that stops reading, comparing copies and counting failed
checks.

Needs CORVNET_SOURCE_DIR, CORVNET_BINARY_DIR and CORVNET_WINEPREFIX (set by CTest).
"""
import os
import socket
import subprocess
import time

SOURCE = os.environ["CORVNET_SOURCE_DIR"]
BINARY = os.environ["CORVNET_BINARY_DIR"]
WINE_RUN = os.path.join(SOURCE, "tools", "wine-run")
STEP_SECONDS = 60

FAILURES = []

SECRET = b"outside the root: never served"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)
    return condition


def verdict():
    """The test's exit status, after a line saying how it went."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path  # Wine's drive Z: is the Unix root


def wine(program, *args):
    return [WINE_RUN, os.path.join(BINARY, "bin", program), *args]


def make_tree(work, files):
    """Makes work/root holding files (name: size) of random bytes, work/secret.txt beside it
    with SECRET, which must never be served, and work/out for the copies; (root, out)."""
    root = os.path.join(work, "root")
    out = os.path.join(work, "out")
    os.makedirs(out)
    for name, size in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(work, "secret.txt"), "wb") as f:
        f.write(SECRET)
    return root, out


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def wait_for_line(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if text.encode() in f.read():
                return True
        time.sleep(0.1)
    return False


def fetch_at_once(jobs, original):
    """Runs the commands of jobs, (copy, command) pairs, all at once, each bounded in time;
    every copy must equal the file original."""
    running = [(copy, subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)) for copy, command in jobs]
    for copy, p in running:
        try:
            _, err = p.communicate(timeout=STEP_SECONDS + 5)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        check(p.returncode == 0 and same_file(original, copy),
              "parallel copy %s differs: %r" % (os.path.basename(copy), err))


class FileServer:
    """corvhttpd under Wine on 127.0.0.1:port, with its output in log_path."""

    def __init__(self, port, log_path, *args):
        self.port, self.log_path, self.args = port, log_path, args
        self.process = None

    def start(self):
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(wine("corvhttpd.exe", *self.args),
                                            stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        return check(wait_for_line(self.log_path, "listening on 127.0.0.1:%d" % self.port, 30),
                     "corvhttpd did not start")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def stops_after(self, requests):
        """Whether the server, told of that many requests, has served them and stopped."""
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        log = self.log()
        return check(self.process.returncode == 0 and b"served %d request(s)" % requests in log,
                     "corvhttpd did not stop after %d requests: rc %r, log %r"
                     % (requests, self.process.returncode, log[-600:]))

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def stop_reading(port, target, wrap=None):
    """A client that asks for target on 127.0.0.1:port through a small receive window and
    then reads nothing; wrap, when given, makes its socket a TLS one. Returns it once the
    server has had a second to fill the window."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    raw.settimeout(STEP_SECONDS)
    raw.connect(("127.0.0.1", port))
    client = wrap(raw) if wrap else raw
    client.sendall(b"GET %s HTTP/1.0\r\n\r\n" % target.encode())
    time.sleep(1)
    return client


class Proxies:
    """The proxies and targets of tests/peers/proxy_servers.py on the loopback: start() gives
    their ports by name (see that script), stop() ends them all."""

    def __init__(self):
        self.control = None
        self.ports = {}

    def start(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(30)
            self.process = subprocess.Popen(
                ["python3", os.path.join(SOURCE, "tests", "peers", "proxy_servers.py"),
                 str(listener.getsockname()[1])], stdin=subprocess.DEVNULL)
            try:
                self.control, _ = listener.accept()
            except OSError:
                return check(False, "the proxies did not start")
        self.control.settimeout(30)
        line = b""
        while not line.endswith(b"\n"):
            data = self.control.recv(4096)
            if not data:
                break
            line += data
        self.ports = dict(word.split("=", 1) for word in line.decode().split() if "=" in word)
        return check(all(self.ports.get(k, "0") != "0" for k in ("socks5", "http", "echo4")),
                     "the proxies did not start: %r" % line)

    def url(self, scheme, key, credentials=""):
        return "%s://%s127.0.0.1:%s" % (scheme, credentials, self.ports[key])

    def stop(self):
        if self.control:
            self.control.close()
            self.control = None
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
