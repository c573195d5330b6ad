// corvget - an HTTP/1.0 downloader built on corvnet.
//
//     corvget [--proxy proxy] url outfile
//
// Fetches http://host[:port]/path or https://host[:port]/path into outfile: the request goes out
// with InetWriteLine, the status line and headers come in with InetReadLine, and the body is stored
// with InetStoreStream, which takes first what the line reader read ahead. A callback registered
// for INET_EVENT_PROGRESS prints the bytes moved (InetGetStreamInfo) with the time and rate from
// corvget's own clock, since the stream's figures are whole seconds and a transfer on a fast
// network takes less than one: on a console the line rewrites itself, elsewhere each is a line
// of its own. A summary line ends the download.
// An https URL is fetched over a secure connection made to the host name: the server's
// certificate must chain to a root the current user trusts and name that host, or the
// connection is refused; what was negotiated and the certificate are printed
// (InetGetSecurityInformation) before the request goes out.
// With --proxy the connection goes through that proxy ("socks5h://host:port", "http://host:port",
// with user:password@ when it wants them, or "system" for the user's settings); over https the
// TLS session is with the host of the URL, inside the tunnel.
// Exits with 0 when the whole body is stored, 1 on any failure (with the library's error
// text, or the server's status line), 2 on bad arguments.
#include "security_text.h"
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const INT kTimeoutSeconds = 30;

LARGE_INTEGER g_frequency, g_start;
bool g_console;      // standard output is a console: progress rewrites one line
bool g_progressOpen; // a rewritten progress line is on the screen, not yet ended

double SecondsSinceStart()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_start.QuadPart) /
           static_cast<double>(g_frequency.QuadPart);
}

// A rate as people read it: B/s, KiB/s or MiB/s with one decimal.
void FormatRate(double bytes, double seconds, char *text, size_t size)
{
    double rate = seconds > 0 ? bytes / seconds : 0;
    if (rate >= 1048576)
        snprintf(text, size, "%.1f MiB/s", rate / 1048576);
    else if (rate >= 1024)
        snprintf(text, size, "%.1f KiB/s", rate / 1024);
    else
        snprintf(text, size, "%.0f B/s", rate);
}

int Fail(const char *what)
{
    char text[256];
    DWORD code = InetGetLastError();
    InetGetErrorStringA(code, text, sizeof(text));
    fprintf(stderr, "corvget: %s: %s (0x%08lX)\n", what, text, code);
    return 1;
}

struct Url {
    char host[256];
    UINT port;
    bool secure;
    char path[2048];
};

bool ParseUrl(const char *text, Url *url)
{
    url->secure = _strnicmp(text, "https://", 8) == 0;
    if (!url->secure && _strnicmp(text, "http://", 7) != 0)
        return false;
    text += url->secure ? 8 : 7;
    /* An IPv6 address comes in brackets, kept: the connect takes them, the Host line wants
     * them. */
    size_t hostLength = strcspn(text, ":/");
    if (*text == '[') {
        const char *close = strchr(text, ']');
        if (!close)
            return false;
        hostLength = static_cast<size_t>(close - text) + 1;
    }
    if (hostLength == 0 || hostLength >= sizeof(url->host))
        return false;
    memcpy(url->host, text, hostLength);
    url->host[hostLength] = 0;
    text += hostLength;
    url->port = url->secure ? 443 : 80;
    if (*text == ':') {
        char *end;
        unsigned long port = strtoul(text + 1, &end, 10);
        if (end == text + 1 || port == 0 || port > 65535 || (*end && *end != '/'))
            return false;
        url->port = static_cast<UINT>(port);
        text = end;
    }
    return snprintf(url->path, sizeof(url->path), "%s", *text ? text : "/") <
           static_cast<int>(sizeof(url->path));
}

VOID CALLBACK Progress(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    INETSTREAMINFO info;
    if (InetGetStreamInfo(hSocket, &info) != 0)
        return;
    double seconds = SecondsSinceStart();
    char rate[32];
    FormatRate(info.dwStreamCopied, seconds, rate, sizeof(rate));
    unsigned percent = info.dwStreamSize
                           ? static_cast<unsigned>(100.0 * info.dwStreamCopied / info.dwStreamSize)
                           : 0;
    printf("corvget: %lu/%lu bytes (%u%%), %.3f s, %s%s", info.dwStreamCopied, info.dwStreamSize,
           percent, seconds, rate, g_console ? "    \r" : "\n");
    g_progressOpen = g_console;
    fflush(stdout);
}

bool SendRequest(SOCKET s, const Url &url)
{
    char line[2300];
    snprintf(line, sizeof(line), "GET %s HTTP/1.0", url.path);
    if (!InetWriteLineA(s, line, nullptr))
        return false;
    snprintf(line, sizeof(line), "Host: %s:%u", url.host, url.port);
    return InetWriteLineA(s, line, nullptr) && InetWriteLineA(s, "User-Agent: corvget", nullptr) &&
           InetWriteLineA(s, "Connection: close", nullptr) && InetWriteLineA(s, nullptr, nullptr);
}

// Reads the status line and the headers; the status (0 on failure) and the announced body
// length (-1 when there is none).
int ReadHead(SOCKET s, char *status, int statusSize, long long *length)
{
    *length = -1;
    int n = statusSize;
    if (!InetReadLineA(s, status, &n)) {
        Fail("reading the status line");
        return 0;
    }
    int code = 0;
    if (sscanf(status, "HTTP/%*d.%*d %d", &code) != 1 || code < 100 || code > 999) {
        fprintf(stderr, "corvget: not an HTTP answer: %s\n", status);
        return 0;
    }
    for (int i = 0; i < 100; i++) {
        char header[4096];
        n = sizeof(header);
        if (!InetReadLineA(s, header, &n)) {
            Fail("reading the headers");
            return 0;
        }
        if (n == 0)
            return code;
        if (_strnicmp(header, "Content-Length:", 15) == 0)
            *length = _strtoi64(header + 15, nullptr, 10);
    }
    fprintf(stderr, "corvget: too many headers\n");
    return 0;
}

int Download(SOCKET s, const Url &url, const char *outFile)
{
    if (!SendRequest(s, url))
        return Fail("sending the request");
    char status[1024];
    long long length;
    int code = ReadHead(s, status, sizeof(status), &length);
    if (code == 0)
        return 1;
    if (code != 200) {
        fprintf(stderr, "corvget: the server answered: %s\n", status);
        return 1;
    }
    if (length > 0xFFFFFFFFll) {
        fprintf(stderr, "corvget: a body of %lld bytes is too long\n", length);
        return 1;
    }
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
    DWORD consoleMode;
    g_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &consoleMode) != 0;
    DWORD stored = 0;
    if (length == 0) { // the stream reader wants at least one byte
        HANDLE file = CreateFileA(outFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "corvget: cannot create %s (error %lu)\n", outFile, GetLastError());
            return 1;
        }
        CloseHandle(file);
    } else {
        if (InetRegisterEvent(s, INET_EVENT_PROGRESS, Progress, 0) != 0)
            return Fail("registering the progress callback");
        // Without a length the body ends where the server closes.
        DWORD limit = length < 0 ? 0 : static_cast<DWORD>(length);
        int result = InetStoreStreamA(s, outFile, limit, &stored, 0, 0);
        if (result == 0)
            return Fail("receiving the body");
        if (result == INET_ERROR)
            Fail("after the body"); // stored, but the handle's events could not be restored
    }
    double seconds = SecondsSinceStart();
    if (g_progressOpen)
        printf("\n");
    if (length >= 0 && stored != length) {
        fprintf(stderr, "corvget: the connection ended after %lu of %lld bytes\n", stored, length);
        return 1;
    }
    char rate[32];
    FormatRate(stored, seconds, rate, sizeof(rate));
    printf("corvget: stored %lu bytes in %s, %.3f s, %s\n", stored, outFile, seconds, rate);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Url url;
    const char *proxy = nullptr;
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "--proxy") == 0) {
        proxy = argv[2];
        arg = 3;
    }
    if (argc - arg != 2 || !ParseUrl(argv[arg], &url)) {
        fprintf(stderr, "usage: corvget [--proxy proxy] http[s]://host[:port]/path outfile\n");
        return 2;
    }
    if (!InetInitializeA(nullptr, nullptr))
        return Fail("initialize");
    if (proxy && InetSetProxyA(proxy, nullptr, 0) != 0) {
        Fail("proxy");
        InetUninitialize();
        return 2;
    }
    SOCKET s = url.secure ? InetConnectExA(url.host, url.port, INET_PROTOCOL_TCP, kTimeoutSeconds,
                                           INET_OPTION_SECURE, 0, 0, nullptr)
                          : InetConnectA(url.host, url.port, INET_PROTOCOL_TCP, kTimeoutSeconds);
    int rc = 0;
    if (s == INVALID_SOCKET)
        rc = Fail(url.secure ? "secure connect" : "connect");
    else if (url.secure && !PrintSecurityInformation("corvget", s))
        rc = Fail("security information");
    else
        rc = Download(s, url, argv[arg + 1]);
    if (s != INVALID_SOCKET)
        InetDisconnect(s);
    InetUninitialize();
    return rc;
}
