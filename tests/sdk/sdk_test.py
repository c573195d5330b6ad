#!/usr/bin/env python3
"""The SDK as a user gets it: installs the build into a temporary prefix (cmake --install),
checks the layout, then builds the consumer program (tests/sdk/consumer) outside the source
tree against the installed files two ways, with CMake's find_package(corvnet) and with
pkg-config, and runs each under Wine: it must print the library's version and get its line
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


def run_consumer(exe, sdk, arch, port, how):
    # The DLL beside the program, as an application ships it.
    shutil.copy(os.path.join(sdk, "bin", arch, "corvnet.dll"), os.path.dirname(exe))
    r = run([WINE_RUN, exe, "127.0.0.1", str(port)], stdin=subprocess.DEVNULL)
    version = open(os.path.join(SOURCE, "resources", "version.txt")).read().strip()
    check(r.returncode == 0 and b"corvnet " + version.encode() in r.stdout
          and b"echoed: hello from the SDK" in r.stdout,
          "the %s consumer: rc %d, %r %r" % (how, r.returncode, r.stdout, r.stderr))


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
        port = echo_server()

        # The README shows the consumer and its CMake lines as they are here.
        readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
        code = open(os.path.join(SOURCE, "tests", "sdk", "consumer", "consumer.c")).read()
        check(code in readme, "the README's first program is not tests/sdk/consumer/consumer.c")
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
                run_consumer(os.path.join(out, "consumer.exe"), sdk, arch, port, "CMake")

        # pkg-config, with the toolchain's compiler.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(sdk, "lib", arch, "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "corvnet"], env=env)
        prefix = "x86_64-w64-mingw32" if arch == "x64" else "i686-w64-mingw32"
        if check(r.returncode == 0, "pkg-config: %r" % r.stderr):
            flags = r.stdout.decode().split()
            exe = os.path.join(work, "pkg-out", "consumer.exe")
            os.makedirs(os.path.dirname(exe))
            r = run([prefix + "-gcc", os.path.join(consumer, "consumer.c"), *flags, "-o", exe])
            if check(r.returncode == 0, "compiling with pkg-config's flags: %r" % r.stderr):
                run_consumer(exe, sdk, arch, port, "pkg-config")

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
