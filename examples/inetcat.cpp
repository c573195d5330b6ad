// inetcat - a line-oriented network client built on corvnet.
//
//     inetcat [-u] [-w seconds] [-t tracefile] [-x proxy] host port
//
// Connects to host:port (TCP, or UDP with -u), sends each line of standard input as it
// comes, and prints whatever the peer sends back. At the end of input it shuts its sending
// side down and prints what still arrives until the peer closes or falls silent for the
// wait (-w, 2 seconds by default). With -t every sockets call the library makes, and the
// bytes it moves, go to the trace file (through WSATRACE.DLL beside the library). With -x
// the connection goes through the proxy named as the library reads proxies
// ("socks5h://host:port", "http://user:password@host:port", ...).
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Fail(const char *what)
{
    char text[256];
    DWORD code = InetGetLastError();
    InetGetErrorStringA(code, text, sizeof(text));
    fprintf(stderr, "inetcat: %s: %s (0x%08lX)\n", what, text, code);
}

// Prints what is readable within waitMs; returns FALSE once the peer has closed.
static BOOL Drain(SOCKET s, DWORD waitMs)
{
    char buf[4096];
    DWORD avail = 0;
    while (InetIsReadable(s, waitMs, &avail)) {
        int n = InetRead(s, buf, sizeof(buf));
        if (n == 0)
            return FALSE;
        if (n == INET_ERROR) {
            Fail("read");
            return FALSE;
        }
        fwrite(buf, 1, n, stdout);
        fflush(stdout);
        waitMs = 100; // what follows a reply comes close behind it
    }
    return TRUE;
}

static BOOL WriteAll(SOCKET s, const char *data, int length)
{
    while (length > 0) {
        int n = InetWrite(s, data, length);
        if (n == INET_ERROR) {
            Fail("write");
            return FALSE;
        }
        data += n;
        length -= n;
    }
    return TRUE;
}

int main(int argc, char **argv)
{
    int protocol = INET_PROTOCOL_TCP;
    DWORD waitSeconds = 2;
    const char *traceFile = NULL;
    const char *proxy = NULL;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; arg++) {
        if (strcmp(argv[arg], "-u") == 0)
            protocol = INET_PROTOCOL_UDP;
        else if (strcmp(argv[arg], "-w") == 0 && arg + 1 < argc)
            waitSeconds = static_cast<DWORD>(atoi(argv[++arg]));
        else if (strcmp(argv[arg], "-t") == 0 && arg + 1 < argc)
            traceFile = argv[++arg];
        else if (strcmp(argv[arg], "-x") == 0 && arg + 1 < argc)
            proxy = argv[++arg];
    }
    if (argc - arg != 2) {
        fprintf(stderr, "usage: inetcat [-u] [-w seconds] [-t tracefile] [-x proxy] host port\n");
        return 2;
    }
    if (!InetInitializeA(NULL, NULL)) {
        Fail("initialize");
        return 1;
    }
    if (proxy && InetSetProxyA(proxy, NULL, 0) != 0) {
        Fail("proxy");
        InetUninitialize();
        return 2;
    }
    if (traceFile && !InetEnableTraceA(traceFile, TRACE_HEXDUMP))
        fprintf(stderr, "inetcat: tracing to %s could not start; going on untraced\n", traceFile);
    SOCKET s = InetConnectA(argv[arg], static_cast<UINT>(atoi(argv[arg + 1])), protocol, 10);
    if (s == INVALID_SOCKET) {
        Fail("connect");
        InetUninitialize();
        return 1;
    }
    char line[4096];
    BOOL open = TRUE;
    while (open && fgets(line, sizeof(line), stdin)) {
        open = WriteAll(s, line, static_cast<int>(strlen(line))) && Drain(s, 1000);
    }
    if (open && protocol == INET_PROTOCOL_TCP)
        InetShutdown(s, INET_SHUTDOWN_WRITE);
    if (open)
        Drain(s, waitSeconds * 1000);
    InetDisconnect(s);
    InetUninitialize();
    return 0;
}
