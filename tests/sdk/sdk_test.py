#!/usr/bin/env python3
"""The SDK as a user gets it: installs the build into a temporary prefix (cmake --install),
checks the layout, then builds the consumer program (tests/sdk/consumer) outside the source
tree against the installed files three ways, with CMake's find_package(corvnet), with
pkg-config, and as the MSVC toolchain builds (clang for the MSVC target and lld-link against
corvnet.lib), and runs each under Wine: it must print the library's version and get its line
back from a Linux echo server. Last, the release archive of the build (tools/package.sh)
must unpack into the same layout with every checksum right.

    sdk_test.py BUILD_DIR TOOLCHAIN_FILE ARCH(x86|x64)

Needs CORVNET_SOURCE_DIR, CORVNET_WINEPREFIX and CORVNET_WINEARCH (set by CTest).
"""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import zipfile

SOURCE = os.environ["CORVNET_SOURCE_DIR"]
WINE_RUN = os.path.join(SOURCE, "tools", "wine-run")
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)
    return condition


def echo_server():
    """A line echo server on 127.0.0.1 for the consumers; its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(120)

    def serve():
        try:
            while True:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(30)
                    data = b""
                    while not data.endswith(b"\n"):
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    conn.sendall(data)
        except OSError:
            pass

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def run(command, **kw):
    return subprocess.run(command, capture_output=True, timeout=300, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_server(root):
    """python's http.server on 127.0.0.1 for the GET; its port."""
    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                                "--directory", root, str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            break
        except OSError:
            threading.Event().wait(0.1)
    return process, port


def tls_server():
    """openssl s_server with the run's localhost certificate (the CA the test prefix trusts
    for the run, CTest's fixture test_certificates), answering each line reversed; the
    process and its port."""
    cert_dir = os.path.join(os.environ["CORVNET_BINARY_DIR"], "test-certificates", "set")
    process = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                "localhost.pem", "-key", "leaf.key", "-rev"], cwd=cert_dir,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    port = 0
    for _ in range(50):
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith(b"ACCEPT"):
            port = int(line.split(b":")[-1])
            break
    # What it prints afterwards is read and dropped, so that it never blocks on the pipe.
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
    return process, port


def run_consumers(out, sdk, arch, peers, how):
    """The three programs built one way: each against its Linux peer."""
    # The DLL beside the programs, as an application ships it.
    shutil.copy(os.path.join(sdk, "bin", arch, "corvnet.dll"), out)
    echo_port, web_port, page_size, tls_port = peers
    r = run([WINE_RUN, os.path.join(out, "consumer.exe"), "127.0.0.1", str(echo_port)],
            stdin=subprocess.DEVNULL)
    version = open(os.path.join(SOURCE, "resources", "version.txt")).read().strip()
    check(r.returncode == 0 and b"corvnet " + version.encode() in r.stdout
          and b"echoed: hello from the SDK" in r.stdout,
          "the %s consumer: rc %d, %r %r" % (how, r.returncode, r.stdout, r.stderr))

    r = run([WINE_RUN, os.path.join(out, "http_get.exe"), "127.0.0.1", str(web_port),
             "/page.html"], stdin=subprocess.DEVNULL)
    check(r.returncode == 0 and b"HTTP/1.0 200 OK" in r.stdout
          and b"%d bytes" % page_size in r.stdout,
          "the %s http_get: rc %d, %r %r" % (how, r.returncode, r.stdout, r.stderr))

    r = run([WINE_RUN, os.path.join(out, "tls_client.exe"), "localhost", str(tls_port)],
            stdin=subprocess.DEVNULL)
    check(r.returncode == 0 and b", valid" in r.stdout and b"answer: olleh" in r.stdout,
          "the %s tls_client: rc %d, %r %r" % (how, r.returncode, r.stdout, r.stderr))

    port = free_port()
    server = subprocess.Popen([WINE_RUN, os.path.join(out, "echo_server.exe"), str(port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        check(server.stdout.readline().strip() == b"listening",
              "the %s echo_server did not listen" % how)
        with socket.create_connection(("127.0.0.1", port), 10) as c:
            c.settimeout(10)
            c.sendall(b"one line\r\n")
            got = b""
            while not got.endswith(b"\n"):
                data = c.recv(4096)
                if not data:
                    break
                got += data
            check(got == b"one line\r\n", "the %s echo_server sent %r" % (how, got))
        server.wait(timeout=30)
        check(server.returncode == 0 and b"served" in server.stdout.read(),
              "the %s echo_server did not end after its client: %r" % (how, server.returncode))
    except (OSError, subprocess.TimeoutExpired) as e:
        check(False, "the %s echo_server: %r" % (how, e))
    finally:
        if server.poll() is None:
            server.kill()


# The MSVC toolchain without Microsoft's: clang for the MSVC target and lld-link, with Wine's
# Windows headers and import libraries (Debian's libwine-dev) standing in for the Windows SDK.
WINE_HEADERS = ["/usr/include/wine/wine/msvcrt", "/usr/include/wine/wine/windows"]
WINE_LIBS = {"x86": "/usr/lib/i386-linux-gnu/wine/i386-windows",
             "x64": "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}


def build_with_msvc_toolchain(consumer, sdk, arch, out):
    """The three programs compiled for the MSVC target and linked against corvnet.lib; true
    when they all linked. A 32-bit link is first tried with /SAFESEH (the MSVC linker's
    default), which corvnet.lib must pass: only Wine's own import libraries, which carry no
    SEH mark, may fail it; the programs are then linked without it."""
    target = "x86_64-pc-windows-msvc" if arch == "x64" else "i686-pc-windows-msvc"
    clang_include = subprocess.run(["clang-14", "-print-resource-dir"], capture_output=True,
                                   text=True).stdout.strip() + "/include"
    libs = [os.path.join(sdk, "lib", arch, "corvnet.lib")] + [
        os.path.join(WINE_LIBS[arch], lib) for lib in
        ("libwinecrt0.a", "libucrtbase.a", "libkernel32.a", "libuser32.a")]
    built = True
    for program in ("consumer", "http_get", "echo_server", "tls_client"):
        obj = os.path.join(out, program + ".obj")
        r = run(["clang-14", "--target=" + target, "-fms-extensions", "-nostdinc",
                 "-isystem", clang_include, *sum((["-isystem", h] for h in WINE_HEADERS), []),
                 "-I", os.path.join(sdk, "include"), "-c",
                 os.path.join(consumer, program + ".c"), "-o", obj])
        if not check(r.returncode == 0, "clang (%s) on %s: %r" % (target, program, r.stderr)):
            built = False
            continue
        link = ["lld-link-14", "/nologo", "/subsystem:console", "/entry:mainCRTStartup",
                "/nodefaultlib", "/out:" + os.path.join(out, program + ".exe"), obj, *libs]
        if arch == "x86":
            r = run(link)
            refused = [line for line in r.stdout.decode(errors="replace").splitlines()
                       if "safeseh" in line and "corvnet" in line.lower()]
            check(not refused, "corvnet.lib fails /SAFESEH: %r" % refused[:3])
            link.append("/safeseh:no")
        r = run(link)
        built = check(r.returncode == 0, "lld-link on %s: %r"
                      % (program, (r.stdout + r.stderr)[-600:])) and built
    return built


def check_archive(build, arch, work):
    """tools/package.sh makes the archive of this build; it unpacks into the install layout
    under corvnet-<version>/, and its SHA256SUMS lists and verifies every file."""
    out = os.path.join(work, "dist")
    r = run([os.path.join(SOURCE, "tools", "package.sh"), out, build])
    version = open(os.path.join(SOURCE, "resources", "version.txt")).read().strip()
    archive = os.path.join(out, "corvnet-%s-win32.zip" % version)
    if not check(r.returncode == 0 and os.path.isfile(archive),
                 "tools/package.sh: %r" % (r.stdout + r.stderr)[-500:]):
        return
    unpacked = os.path.join(work, "unpacked")
    with zipfile.ZipFile(archive) as z:
        z.extractall(unpacked)
    root = os.path.join(unpacked, "corvnet-" + version)
    listed = set()
    with open(os.path.join(root, "SHA256SUMS")) as sums:
        for line in sums:
            digest, name = line.rstrip("\n").split("  ", 1)
            listed.add(name)
            with open(os.path.join(root, name), "rb") as f:
                check(hashlib.sha256(f.read()).hexdigest() == digest,
                      "the archive's %s does not match its checksum" % name)
    present = {os.path.relpath(os.path.join(d, f), root)
               for d, _, names in os.walk(root) for f in names} - {"SHA256SUMS"}
    check(listed == present, "SHA256SUMS lists %d files, the archive holds %d"
          % (len(listed), len(present)))
    for path in ("bin/%s/corvnet.dll" % arch, "lib/%s/corvnet.lib" % arch, "include/corvnet.h",
                 "lib/cmake/corvnet/corvnetConfig.cmake", "share/doc/corvnet/reference/index.md"):
        check(path in present, "the archive has no %s" % path)


def main():
    build, toolchain, arch = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="corvsdk-")
    try:
        sdk = os.path.join(work, "sdk")
        r = run(["cmake", "--install", build, "--prefix", sdk])
        if not check(r.returncode == 0, "cmake --install: %r" % r.stderr[-500:]):
            return 1
        for path in ["bin/%s/corvnet.dll" % arch, "bin/%s/corvtls.dll" % arch,
                     "bin/%s/WSATRACE.DLL" % arch, "bin/%s/corvget.exe" % arch,
                     "include/corvnet.h", "include/corvnet_functions.h",
                     "lib/%s/libcorvnet.dll.a" % arch, "lib/%s/corvnet.lib" % arch,
                     "lib/%s/corvnet.def" % arch, "lib/%s/corvnet.tlb" % arch,
                     "lib/%s/pkgconfig/corvnet.pc" % arch, "lib/cmake/corvnet/corvnetConfig.cmake",
                     "lib/cmake/corvnet/corvnetConfigVersion.cmake",
                     "share/doc/corvnet/README.md", "share/doc/corvnet/LICENSE.mbedtls",
                     "share/doc/corvnet/reference/index.md",
                     "share/doc/corvnet/reference/errors.md"]:
            check(os.path.isfile(os.path.join(sdk, path)), "the SDK has no %s" % path)
        web_root = os.path.join(work, "web")
        os.makedirs(web_root)
        page = b"<html>a page for the first programs</html>\n" * 50
        with open(os.path.join(web_root, "page.html"), "wb") as f:
            f.write(page)
        web, web_port = web_server(web_root)
        tls, tls_port = tls_server()
        check(tls_port != 0, "openssl s_server did not start")
        peers = (echo_server(), web_port, len(page), tls_port)

        # The README shows the programs and their CMake lines as they are here.
        readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
        for program in ("consumer.c", "http_get.c", "echo_server.c", "tls_client.c"):
            code = open(os.path.join(SOURCE, "tests", "sdk", "consumer", program)).read()
            check(code in readme, "the README does not show tests/sdk/consumer/%s" % program)
        for line in open(os.path.join(SOURCE, "tests", "sdk", "consumer", "CMakeLists.txt")):
            if line.startswith(("find_package", "add_executable", "target_link_libraries")):
                check(line in readme, "the README lacks the consumer's CMake line %r" % line)

        # CMake's package, from a tree of its own.
        consumer = os.path.join(work, "consumer")
        shutil.copytree(os.path.join(SOURCE, "tests", "sdk", "consumer"), consumer)
        out = os.path.join(work, "cmake-out")
        r = run(["cmake", "-S", consumer, "-B", out, "-DCMAKE_PREFIX_PATH=" + sdk,
                 "-DCMAKE_TOOLCHAIN_FILE=" + toolchain])
        if check(r.returncode == 0, "configuring the consumer: %r" % (r.stdout + r.stderr)[-800:]):
            r = run(["cmake", "--build", out])
            if check(r.returncode == 0, "building the consumer: %r" % r.stdout[-800:]):
                run_consumers(out, sdk, arch, peers, "CMake")

        # pkg-config, with the toolchain's compiler.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(sdk, "lib", arch, "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "corvnet"], env=env)
        prefix = "x86_64-w64-mingw32" if arch == "x64" else "i686-w64-mingw32"
        if check(r.returncode == 0, "pkg-config: %r" % r.stderr):
            flags = r.stdout.decode().split()
            pkg_out = os.path.join(work, "pkg-out")
            os.makedirs(pkg_out)
            built = True
            for program in ("consumer", "http_get", "echo_server", "tls_client"):
                r = run([prefix + "-gcc", os.path.join(consumer, program + ".c"), *flags, "-o",
                         os.path.join(pkg_out, program + ".exe")])
                built = check(r.returncode == 0, "compiling %s with pkg-config's flags: %r"
                              % (program, r.stderr)) and built
            if built:
                run_consumers(pkg_out, sdk, arch, peers, "pkg-config")

        # The MSVC toolchain's way: clang and lld-link against corvnet.lib.
        msvc_out = os.path.join(work, "msvc-out")
        os.makedirs(msvc_out)
        if build_with_msvc_toolchain(consumer, sdk, arch, msvc_out):
            run_consumers(msvc_out, sdk, arch, peers, "MSVC-toolchain")
        web.kill()
        tls.kill()
        check_archive(build, arch, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
