#!/usr/bin/env python3
"""Proxies and their targets on the loopback, for the proxy client tests.

    proxy_servers.py CONTROL_PORT [--lifetime SECONDS] [--skip KEY[,KEY...]]

Connects back to the test on 127.0.0.1:CONTROL_PORT and writes one line there, keys in
this order, each value a port on 127.0.0.1 (echo6: on ::1) or 0 when that one could not
be started (or was named by --skip):

    echo4=P echo6=P bulk4=P banner4=P socks5=P socks5auth=P dante=P http=P httpauth=P
    s5refuse=P s5rules=P s5unreach=P s5authfail=P s5garbage=P s5stall=P s5split=P
    s5long=P s4reject=P s4a=P h403=P h407=P h502=P hgarbage=P hnostatus=P hhuge=P hstall=P
    hsplit=P hsplitlog=PATH

Targets:
  echo4       TCP echo on 127.0.0.1: sends back what it gets
  echo6       TCP echo on ::1 only (IPV6_V6ONLY)
  bulk4       reads one line: "SEND n\\n" sends n bytes of the pattern and closes;
              "RECV n\\n" reads n bytes, checks them against the pattern and answers
              "OK\\n" or "BAD at <offset>\\n" (the offset where the data ended, when it
              ended early) and closes. Byte i of the pattern is (i * 7 + i // 65536) & 0xFF.
              Any other line is answered "ERR\\n".
  banner4     sends "220 banner first\\r\\n" as soon as a connection comes, then echoes

Real proxies, Debian's programs run as children, listening on 127.0.0.1:
  socks5      microsocks, no authentication
  socks5auth  microsocks, user "corv", password "s3cret pass"
  dante       danted, SOCKS4 and SOCKS5 without authentication, reaching 127.0.0.0/8 and
              ::1 only; it does not take SOCKS4a names (a 0.0.0.x address is refused)
  http        tinyproxy, CONNECT to any port and plain proxying
  httpauth    tinyproxy with Basic authentication, user "corv", password "s3cret"; no
              credentials get 407, wrong ones 401

Fault proxies (each connection held 60 s at most; targets of the relaying ones must be
loopback addresses, anything else is refused):
  s5refuse    SOCKS5, method 0, then CONNECT answered with reply code 5, and closes
  s5rules     the same with code 2
  s5unreach   the same with code 4
  s5authfail  selects user/password when offered and fails it (status 1); answers 0xFF
              when it was not offered
  s5garbage   answers the greeting with "HTTP/1.0 400 Bad\\r\\n\\r\\n" and closes
  s5stall     method 0, reads CONNECT, sends only "05 00" of the reply, then nothing
  s5split     working SOCKS5 (IPv4, name and IPv6 targets) whose replies go out one byte
              per send, 20 ms apart; the bound address in its CONNECT reply is the name
              "bound.example"
  s5long      working SOCKS5 whose CONNECT reply has a 255-byte name as bound address
              (262 bytes in all)
  s4reject    answers any SOCKS4 request with 00 5B 00 00 00 00 00 00 and closes
  s4a         working SOCKS4a (an IPv4 address, or 0.0.0.x and a name it resolves), since
              dante takes no SOCKS4a names; answers 00 5A, then relays
  h403        reads the request head, answers 403 Forbidden, closes
  h407        answers 407 with Proxy-Authenticate: Basic realm="corv"
  h502        answers 502 Bad Gateway
  hgarbage    answers "SSH-2.0-OpenSSH_9.2\\r\\n"
  hnostatus   answers "\\r\\n\\r\\n"
  hhuge       answers "HTTP/1.1 200 OK\\r\\n" and a 1 MiB header line that never ends
  hstall      answers "HTTP/1.1 200 Conn" and then nothing
  hsplit      working HTTP CONNECT proxy (host:port, [v6]:port) whose 200 reply goes out
              one byte at a time, 20 ms apart
  hsplitlog   Unix path of the file holding the last request head hsplit received, raw,
              up to and including the blank line

It stops everything it started (children, temporary directory) when the control
connection closes, on SIGTERM, SIGINT or SIGHUP, or after ten minutes; should it be
killed outright, a small guard process of its own does that instead.
"""
import grp
import ipaddress
import os
import pwd
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LIFETIME = 600
HOLD = 60            # the longest any fault proxy keeps a connection
STARTUP = 5.0        # how long a real proxy gets to start listening
PAUSE = 0.02         # between the bytes of a split reply

KEYS = ["echo4", "echo6", "bulk4", "banner4", "socks5", "socks5auth", "dante", "http",
        "httpauth", "s5refuse", "s5rules", "s5unreach", "s5authfail", "s5garbage",
        "s5stall", "s5split", "s5long", "s4reject", "s4a", "h403", "h407", "h502", "hgarbage",
        "hnostatus", "hhuge", "hstall", "hsplit"]


class Closed(Exception):
    pass


# ---------------------------------------------------------------- socket helpers

def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise Closed()
        data += chunk
    return data


def recv_until(conn, marker, limit=65536):
    """Bytes up to and including marker, and what came after it in the same reads."""
    data = b""
    while marker not in data:
        if len(data) > limit:
            raise Closed()
        chunk = conn.recv(4096)
        if not chunk:
            raise Closed()
        data += chunk
    end = data.index(marker) + len(marker)
    return data[:end], data[end:]


def finish(conn, wait=2.0):
    """Closes after the peer has had our last bytes: a close with unread input would
    reset the connection and could drop them."""
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(0.2)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                if not conn.recv(65536):
                    break
            except socket.timeout:
                continue
    except OSError:
        pass
    conn.close()


def hold(conn, seconds=HOLD):
    """Keeps the connection open, saying nothing, until the peer closes or time is up."""
    deadline = time.monotonic() + seconds
    conn.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue
    conn.close()


def dribble(conn, data):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(len(data)):
        if i:
            time.sleep(PAUSE)
        conn.sendall(data[i:i + 1])


class NotLoopback(OSError):
    pass


def open_loopback(host, port):
    """A connection to host:port, only where host is (or names) a loopback address: the
    relaying proxies reach nothing beyond this machine."""
    try:
        infos = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError):
        raise OSError("unresolved")
    last = NotLoopback()
    for family, kind, proto, _, addr in infos:
        try:
            if not ipaddress.ip_address(addr[0].split("%")[0]).is_loopback:
                continue
        except ValueError:
            continue
        s = socket.socket(family, kind, proto)
        s.settimeout(10)
        try:
            s.connect(addr)
            return s
        except OSError as e:
            s.close()
            last = e
    raise last


def relay(a, b, leftover=b"", seconds=HOLD):
    """Copies both ways until both sides have closed, passing half-closes on."""
    a.setblocking(False)
    b.setblocking(False)
    pending = {a: bytearray(), b: bytearray(leftover)}   # waiting to be written to it
    peer = {a: b, b: a}
    reading = {a, b}
    shut = set()
    registered = {}
    deadline = time.monotonic() + seconds
    sel = selectors.DefaultSelector()
    try:
        while time.monotonic() < deadline:
            for s in (a, b):
                if not pending[s] and peer[s] not in reading and s not in shut:
                    try:
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    shut.add(s)
            if len(shut) == 2:
                return
            for s in (a, b):
                events = 0
                # Reading stops while the other side is far behind.
                if s in reading and len(pending[peer[s]]) < 1 << 20:
                    events |= selectors.EVENT_READ
                if pending[s]:
                    events |= selectors.EVENT_WRITE
                if events != registered.get(s, 0):
                    if not events:
                        sel.unregister(s)
                    elif s in registered and registered[s]:
                        sel.modify(s, events)
                    else:
                        sel.register(s, events)
                    registered[s] = events
            if not any(registered.values()):
                return
            ready = sel.select(min(1.0, max(0.0, deadline - time.monotonic())))
            for key, events in ready:
                s = key.fileobj
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(262144)
                    except (BlockingIOError, InterruptedError):
                        data = None
                    if data == b"":
                        reading.discard(s)
                    elif data:
                        pending[peer[s]] += data
                if events & selectors.EVENT_WRITE and pending[s]:
                    try:
                        n = s.send(pending[s])
                        del pending[s][:n]
                    except (BlockingIOError, InterruptedError):
                        pass
    except OSError:
        pass
    finally:
        sel.close()
        a.close()
        b.close()


# ---------------------------------------------------------------- listeners

class Servers:
    def __init__(self):
        self.listeners = []

    def listen(self, handler, family=socket.AF_INET, address="127.0.0.1", limit=None):
        """Port of a new listener whose connections each get a thread running handler,
        cut off after limit seconds if given; 0 when it cannot listen."""
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, 0))
            s.listen(128)
        except OSError:
            return 0
        self.listeners.append(s)
        threading.Thread(target=self._accept, args=(s, handler, limit), daemon=True).start()
        return s.getsockname()[1]

    @staticmethod
    def _accept(listener, handler, limit):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=Servers._run, args=(conn, handler, limit),
                             daemon=True).start()

    @staticmethod
    def _cut(conn):
        try:
            conn.shutdown(socket.SHUT_RDWR)   # every blocked call on it returns at once
        except OSError:
            pass

    @staticmethod
    def _run(conn, handler, limit):
        timer = None
        if limit:
            # A client trickling bytes would otherwise hold it past the limit.
            timer = threading.Timer(limit, Servers._cut, args=(conn,))
            timer.daemon = True
            timer.start()
        try:
            conn.settimeout(HOLD)
            handler(conn)
        except Exception:
            pass   # a client that goes away early is normal here
        finally:
            if timer:
                timer.cancel()
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass


# ---------------------------------------------------------------- targets

def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def banner(conn):
    conn.sendall(b"220 banner first\r\n")
    echo(conn)


BLOCK = 65536
BASE = bytes((j * 7) & 0xFF for j in range(BLOCK))


def pattern_block(k):
    # Within block k the 7 * 65536 * k part vanishes modulo 256: only + k remains.
    return BASE.translate(bytes((v + k) & 0xFF for v in range(256)))


def bulk(conn):
    line, rest = recv_until(conn, b"\n", limit=64)
    words = line.split()
    if len(words) != 2 or words[0] not in (b"SEND", b"RECV") or not words[1].isdigit() \
            or int(words[1]) > 1 << 32:
        conn.sendall(b"ERR\n")
        finish(conn)
        return
    n = int(words[1])
    if words[0] == b"SEND":
        offset = 0
        while offset < n:
            k = offset // BLOCK
            conn.sendall(pattern_block(k)[:min(BLOCK, n - offset)])
            offset += BLOCK
        finish(conn, wait=10)
        return
    got = 0
    bad = None
    block_k, block = -1, b""
    while got < n:
        data = rest or conn.recv(min(262144, n - got))
        rest = b""
        if not data:
            bad = got
            break
        data = data[:n - got]
        if bad is None:
            pos = 0
            while pos < len(data):
                k = (got + pos) // BLOCK
                if k != block_k:
                    block_k, block = k, pattern_block(k)
                start = (got + pos) % BLOCK
                take = min(len(data) - pos, BLOCK - start)
                piece = data[pos:pos + take]
                if piece != block[start:start + take]:
                    for i in range(take):
                        if piece[i] != block[start + i]:
                            bad = got + pos + i
                            break
                    break
                pos += take
        got += len(data)
    conn.sendall(b"OK\n" if bad is None else b"BAD at %d\n" % bad)
    finish(conn, wait=10)


# ---------------------------------------------------------------- SOCKS fault proxies

def socks5_greeting(conn):
    ver, count = recv_exact(conn, 2)
    if ver != 5:
        raise Closed()
    return recv_exact(conn, count)


def socks5_request(conn):
    """(command, host, port) of a SOCKS5 request."""
    ver, cmd, _, atyp = recv_exact(conn, 4)
    if ver != 5:
        raise Closed()
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, recv_exact(conn, 4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
    elif atyp == 3:
        host = recv_exact(conn, recv_exact(conn, 1)[0]).decode("latin-1")
    else:
        raise Closed()
    port = struct.unpack(">H", recv_exact(conn, 2))[0]
    return cmd, host, port


def socks5_reply(code, bound=b"\x01\x00\x00\x00\x00", port=0):
    return bytes([5, code, 0]) + bound + struct.pack(">H", port)


def s5_failing(code):
    def handler(conn):
        if 0 not in socks5_greeting(conn):
            conn.sendall(b"\x05\xff")
            finish(conn)
            return
        conn.sendall(b"\x05\x00")
        socks5_request(conn)
        conn.sendall(socks5_reply(code))
        finish(conn)
    return handler


def s5_authfail(conn):
    if 2 not in socks5_greeting(conn):
        conn.sendall(b"\x05\xff")
        finish(conn)
        return
    conn.sendall(b"\x05\x02")
    recv_exact(conn, 1)
    recv_exact(conn, recv_exact(conn, 1)[0])
    recv_exact(conn, recv_exact(conn, 1)[0])
    conn.sendall(b"\x01\x01")
    finish(conn)


def s5_garbage(conn):
    socks5_greeting(conn)
    conn.sendall(b"HTTP/1.0 400 Bad\r\n\r\n")
    finish(conn)


def s5_stall(conn):
    socks5_greeting(conn)
    conn.sendall(b"\x05\x00")
    socks5_request(conn)
    conn.sendall(b"\x05\x00")
    hold(conn)


def socks5_target(conn):
    """The target connection of a CONNECT request, or None once a failure was answered."""
    cmd, host, port = socks5_request(conn)
    if cmd != 1:
        return None, socks5_reply(7)
    try:
        return open_loopback(host, port), None
    except NotLoopback:
        return None, socks5_reply(2)
    except ConnectionRefusedError:
        return None, socks5_reply(5)
    except OSError:
        return None, socks5_reply(4)


def s5_split(conn):
    started = time.monotonic()
    if 0 not in socks5_greeting(conn):
        dribble(conn, b"\x05\xff")
        finish(conn)
        return
    dribble(conn, b"\x05\x00")
    target, failure = socks5_target(conn)
    if target is None:
        dribble(conn, failure)
        finish(conn)
        return
    name = b"bound.example"
    dribble(conn, socks5_reply(0, b"\x03" + bytes([len(name)]) + name,
                               target.getsockname()[1]))
    relay(conn, target, seconds=HOLD - (time.monotonic() - started))


def s5_long(conn):
    started = time.monotonic()
    if 0 not in socks5_greeting(conn):
        conn.sendall(b"\x05\xff")
        finish(conn)
        return
    conn.sendall(b"\x05\x00")
    target, failure = socks5_target(conn)
    if target is None:
        conn.sendall(failure)
        finish(conn)
        return
    conn.sendall(socks5_reply(0, b"\x03\xff" + b"a" * 255, target.getsockname()[1]))
    relay(conn, target, seconds=HOLD - (time.monotonic() - started))


def socks4_request(conn):
    """The request's head (8 bytes) and the NUL-ended fields after it: the user id, and for
    SOCKS4a (address 0.0.0.x) the name."""
    head = recv_exact(conn, 8)
    ends = 2 if head[4:7] == b"\0\0\0" and head[7] != 0 else 1
    data = b""
    while data.count(b"\0") < ends:
        if len(data) > 2048:
            raise Closed()
        chunk = conn.recv(1)
        if not chunk:
            raise Closed()
        data += chunk
    return head, data.split(b"\0")[:ends]


def s4_reject(conn):
    socks4_request(conn)
    conn.sendall(b"\x00\x5b\x00\x00\x00\x00\x00\x00")
    finish(conn)


def s4a(conn):
    started = time.monotonic()
    head, fields = socks4_request(conn)
    port = int.from_bytes(head[2:4], "big")
    host = fields[1].decode("ascii", "replace") if len(fields) > 1 else socket.inet_ntoa(head[4:8])
    try:
        target = open_loopback(host, port)
    except OSError:
        conn.sendall(b"\x00\x5b\x00\x00\x00\x00\x00\x00")
        finish(conn)
        return
    conn.sendall(b"\x00\x5a" + head[2:4] + b"\x00\x00\x00\x00")
    relay(conn, target, seconds=HOLD - (time.monotonic() - started))


# ---------------------------------------------------------------- HTTP fault proxies

def http_answer(text):
    def handler(conn):
        recv_until(conn, b"\r\n\r\n")
        conn.sendall(text)
        finish(conn)
    return handler


def h_huge(conn):
    recv_until(conn, b"\r\n\r\n")
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * (1 << 20))
    finish(conn)


def h_stall(conn):
    recv_until(conn, b"\r\n\r\n")
    conn.sendall(b"HTTP/1.1 200 Conn")
    hold(conn)


class SplitHttp:
    def __init__(self, log_path):
        self.log_path = log_path
        self.lock = threading.Lock()

    def record(self, head):
        # Replaced whole, so that a reader never sees half a head.
        with self.lock:
            part = self.log_path + ".part"
            with open(part, "wb") as f:
                f.write(head)
            os.replace(part, self.log_path)

    def __call__(self, conn):
        started = time.monotonic()
        head, rest = recv_until(conn, b"\r\n\r\n")
        self.record(head)
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) != 3 or words[0] != b"CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            finish(conn)
            return
        authority = words[1].decode("latin-1")
        host, _, port = authority.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            finish(conn)
            return
        try:
            target = open_loopback(host, int(port))
        except NotLoopback:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            finish(conn)
            return
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            finish(conn)
            return
        dribble(conn, b"HTTP/1.1 200 Connection established\r\nX-Note: split\r\n\r\n")
        relay(conn, target, leftover=rest, seconds=HOLD - (time.monotonic() - started))


# ---------------------------------------------------------------- real proxies

# Runs beside the script, in a session of its own, and ends the children's groups should
# the script die without cleaning up (SIGKILL): tinyproxy and dante drop root, so a death
# signal set for them would not last. It is told each group as it starts, and "done" once
# the script has cleaned up itself.
GUARD = r"""
import os, select, shutil, signal, sys, time
groups, rest = set(), b""
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    if not select.select([0], [], [], max(0.0, deadline - time.monotonic()))[0]:
        break
    data = os.read(0, 4096)
    if not data:
        break
    *lines, rest = (rest + data).split(b"\n")
    for line in lines:
        if line == b"done":
            sys.exit(0)
        groups.add(int(line))
for sig in (signal.SIGTERM, signal.SIGKILL):
    for group in groups:
        try:
            os.killpg(group, sig)
        except OSError:
            pass
    time.sleep(1)
shutil.rmtree(sys.argv[1], ignore_errors=True)
"""


class Guard:
    def __init__(self, tmp, lifetime):
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", GUARD, tmp, str(lifetime + 60)],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        except OSError:
            self.proc = None

    def tell(self, text):
        if self.proc is not None:
            try:
                self.proc.stdin.write(text.encode() + b"\n")
                self.proc.stdin.flush()
            except OSError:
                pass

    def release(self):
        if self.proc is not None:
            self.tell("done")
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(2)


class Child:
    """A real proxy: the command for a port, started again on another port when the
    first one was taken meanwhile."""

    def __init__(self, key, workdir, make_command):
        self.key = key
        self.workdir = workdir
        self.make_command = make_command
        self.proc = None
        self.port = 0
        self.tries = 0

    def start(self, guard):
        self.tries += 1
        self.port = free_port()
        if not self.port:
            return
        try:
            command = self.make_command(self.port)
            out = open(os.path.join(self.workdir, "output.txt"), "ab")
            try:
                self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=out, cwd=self.workdir,
                                             start_new_session=True)
            finally:
                out.close()
            guard.tell(str(self.proc.pid))
        except OSError:
            self.proc = None

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def stop(self, sig):
        if self.proc is not None and self.proc.returncode is None:
            try:
                os.killpg(self.proc.pid, sig)   # its own group: the helpers dante forks too
            except OSError:
                pass


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()


def as_root():
    return os.geteuid() == 0


def unprivileged_dir(path):
    """A directory the proxies that drop root can still write their logs in."""
    os.makedirs(path, exist_ok=True)
    if as_root():
        try:
            os.chown(path, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        except (KeyError, OSError):
            pass
    return path


def microsocks(workdir, auth):
    def command(port):
        args = ["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port)]
        if auth:
            args += ["-u", "corv", "-P", "s3cret pass"]
        return args
    return command


def dante(workdir):
    def command(port):
        conf = os.path.join(workdir, "danted.conf")
        lines = [
            "logoutput: %s" % os.path.join(workdir, "danted.log"),
            "internal: 127.0.0.1 port = %d" % port,
            "external: 127.0.0.1",
            "external: ::1",
            "clientmethod: none",
            "socksmethod: none",
            "timeout.negotiate: 30",
        ]
        if as_root():
            lines += ["user.privileged: root", "user.unprivileged: nobody"]
        lines += [
            "client pass { from: 127.0.0.0/8 to: 127.0.0.1/32 }",
            "client block { from: 0/0 to: 0/0 log: connect error }",
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }",
            "socks pass { from: 127.0.0.0/8 to: ::1/128 command: connect }",
            "socks block { from: 0/0 to: 0/0 log: connect error }",
        ]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["/usr/sbin/danted", "-f", conf, "-N", "1",
                "-p", os.path.join(workdir, "danted.pid")]
    return command


def tinyproxy(workdir, auth):
    def command(port):
        conf = os.path.join(workdir, "tinyproxy.conf")
        # No ConnectPort line: tinyproxy then tunnels to any port.
        lines = [
            "Port %d" % port,
            "Listen 127.0.0.1",
            "Allow 127.0.0.1",
            "Timeout 60",
            'LogFile "%s"' % os.path.join(workdir, "tinyproxy.log"),
            'PidFile "%s"' % os.path.join(workdir, "tinyproxy.pid"),
            "LogLevel Info",
        ]
        if as_root():
            lines += ["User nobody", "Group nogroup"]
        if auth:
            lines += ["BasicAuth corv s3cret"]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["/usr/bin/tinyproxy", "-d", "-c", conf]
    return command


def wait_listening(children, guard):
    deadline = time.monotonic() + STARTUP
    waiting = [c for c in children if c.proc is not None]
    while waiting and time.monotonic() < deadline:
        for c in list(waiting):
            if c.proc.poll() is not None:
                # Most likely its port was taken between our probe and its bind.
                if c.tries < 3:
                    c.start(guard)
                    if c.proc is not None:
                        continue
                waiting.remove(c)
            elif c.listening():
                waiting.remove(c)
        if waiting:
            time.sleep(0.02)
    ports = {}
    for c in children:
        up = c.proc is not None and c.proc.poll() is None and c not in waiting
        ports[c.key] = c.port if up else 0
    return ports


# ---------------------------------------------------------------- main

def parse(argv):
    control_port = int(argv[1])
    lifetime = LIFETIME
    skip = set()
    args = argv[2:]
    while args:
        if args[0] == "--lifetime" and len(args) > 1:
            lifetime = min(LIFETIME, float(args[1]))
            args = args[2:]
        elif args[0] == "--skip" and len(args) > 1:
            skip |= set(args[1].split(","))
            args = args[2:]
        else:
            args = args[1:]
    return control_port, lifetime, skip


def on_signal(signum, frame):
    raise SystemExit(0)


def stop_all(children):
    for c in children:
        c.stop(signal.SIGTERM)
    deadline = time.monotonic() + 3
    for c in children:
        if c.proc is None:
            continue
        try:
            c.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        # Also ends helpers dante forked that outlived their leader.
        try:
            os.killpg(c.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            c.proc.wait(2)
        except subprocess.TimeoutExpired:
            pass


def main():
    control_port, lifetime, skip = parse(sys.argv)
    control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
    servers = Servers()
    children = []
    tmp = None
    guard = None
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        # /tmp keeps the path, and so the line, short.
        tmp = tempfile.mkdtemp(prefix="corvproxy-",
                               dir="/tmp" if os.path.isdir("/tmp") else None)
        os.chmod(tmp, 0o755)   # the proxies that drop root reach their subdirectories
        guard = Guard(tmp, lifetime)
        real = [("socks5", lambda d: microsocks(d, False)),
                ("socks5auth", lambda d: microsocks(d, True)),
                ("dante", dante),
                ("http", lambda d: tinyproxy(d, False)),
                ("httpauth", lambda d: tinyproxy(d, True))]
        # The children start first and come up while the rest is set up.
        for key, make in real:
            if key in skip:
                continue
            workdir = unprivileged_dir(os.path.join(tmp, key))
            child = Child(key, workdir, make(workdir))
            child.start(guard)
            children.append(child)

        ports = {}
        log_path = os.path.join(tmp, "hsplit-last.txt")
        local = {
            "echo4": (echo,),
            "echo6": (echo, socket.AF_INET6, "::1"),
            "bulk4": (bulk,),
            "banner4": (banner,),
            "s5refuse": (s5_failing(5),),
            "s5rules": (s5_failing(2),),
            "s5unreach": (s5_failing(4),),
            "s5authfail": (s5_authfail,),
            "s5garbage": (s5_garbage,),
            "s5stall": (s5_stall,),
            "s5split": (s5_split,),
            "s5long": (s5_long,),
            "s4reject": (s4_reject,),
            "s4a": (s4a,),
            "h403": (http_answer(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),),
            "h407": (http_answer(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"corv\"\r\n"
                                 b"Content-Length: 0\r\n\r\n"),),
            "h502": (http_answer(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"),),
            "hgarbage": (http_answer(b"SSH-2.0-OpenSSH_9.2\r\n"),),
            "hnostatus": (http_answer(b"\r\n\r\n"),),
            "hhuge": (h_huge,),
            "hstall": (h_stall,),
            "hsplit": (SplitHttp(log_path),),
        }
        targets = {"echo4", "echo6", "bulk4", "banner4"}
        for key, how in local.items():
            if key in skip:
                ports[key] = 0
            else:
                ports[key] = servers.listen(*how, limit=None if key in targets else HOLD)
        ports.update(wait_listening(children, guard))

        line = " ".join("%s=%d" % (key, ports.get(key, 0)) for key in KEYS)
        line += " hsplitlog=%s\n" % (log_path if ports["hsplit"] else "0")
        control.sendall(line.encode())

        control.settimeout(1.0)
        deadline = time.monotonic() + lifetime
        while time.monotonic() < deadline:
            try:
                if not control.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
    finally:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        control.close()
        servers.close()
        stop_all(children)
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
        if guard:
            guard.release()


if __name__ == "__main__":
    main()
