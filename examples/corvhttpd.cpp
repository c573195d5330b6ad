// corvhttpd - an event-driven HTTP/1.0 file server built on corvnet.
//
//     corvhttpd [--tls FILE.pfx PASSWORD NAME] port rootdir [requests]
//
// Serves the files below rootdir (a Windows path; under Wine Z:/tmp/files is /tmp/files) on
// both loopbacks, 127.0.0.1:port and [::1]:port (the second where the system has IPv6), to GET
// and HEAD requests, one request per connection. The listening handles announce callers
// through this program's window, and each accepted client's events come to
// the same window (as WM_CLIENT, no window per connection); on INET_EVENT_READ what has come
// of the request is added to the connection's own buffer (InetRead, which does not wait on an
// event-driven handle), and once its header block is whole the status line and headers are
// written with one InetWriteLine. The file then goes out by the handle's events: each
// INET_EVENT_WRITE sends what the socket takes (InetWrite, which does not wait either, over
// TLS too), so a client that reads its answer slowly, or not at all, holds only its own
// connection. (A stream,
// InetWriteStream, would wait inside the event until the whole file had gone.) A client whose
// handshake and request are not in within ten seconds of its accept, or that has taken nothing
// of its answer for ten seconds, is closed; the table of clients grows with them up to 4096,
// beyond which a caller is answered 503.
//
// A path that could leave rootdir is refused: ".." anywhere, a backslash, a colon (drive
// letters, alternate streams), an absolute path ("//...") or a control character gives 400;
// what is not a plain file below rootdir gives 404. With a request count the server stops
// after that many requests, or after a minute without one.
//
// With --tls every connection is accepted secure: the server's certificate is the one named
// NAME (its friendly name or a part of its subject) in the PFX file, opened with PASSWORD.
// The handshake runs by the handle's events (INET_OPTION_EVENT_HANDSHAKE), so a caller that
// stalls in it holds only its own handle, never the others; its end comes as
// INET_EVENT_SECURE: a caller that failed it (or stalled past the handle's timeout) is
// reported and dropped, one that completed it has what was negotiated printed
// (InetGetSecurityInformation) and is served as the others are. The platform's own
// security provider may lack a server side; the library's settings then name one that has
// it (see corvconfig).
#include "security_text.h"
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <deque>
#include <unordered_map>

#define WM_LISTENER (WM_APP + 1)
#define WM_CLIENT (WM_APP + 2)

namespace {

const size_t kMaxClients = 4096; // beyond, a caller is answered 503 and closed
const int kBacklog = 64;
const UINT kTimeoutSeconds = 10; // a client's handshake and request must be in by then
const size_t kRequestLimit = 8192;
const UINT_PTR kIdleTimer = 1;
const UINT_PTR kDeadlineTimer = 2;
const UINT kIdleMs = 60000;
const DWORD kChunk = 65536; // what one write offers the socket

enum ClientState { kFree, kSecuring, kWaiting, kSending };

// A connection, what it has sent of its request so far and what it has been sent of its
// answer: read and write events feed it, and nothing waits inside an event, so a slow client
// holds only its own connection.
struct Client {
    SOCKET socket;
    ClientState state;
    DWORD accepted; // GetTickCount at the accept: the request's deadline runs from here
    DWORD moved;    // GetTickCount when the answer last moved on
    size_t length;
    HANDLE file; // the file being sent, with its size and the bytes sent of it
    DWORD size, sent;
    int status;
    char target[1024];
    char request[kRequestLimit];
};

// A deque: clients added while others are answered never move them.
std::deque<Client> g_clients;
// Each open connection's place in g_clients, by its handle: the clients' events come to
// this program's window as WM_CLIENT (no window of its own per connection).
std::unordered_map<SOCKET, size_t> g_slots;
// The listeners: the IPv4 loopback's, and the IPv6 loopback's where there is one.
SOCKET g_listeners[2] = {INVALID_SOCKET, INVALID_SOCKET};
HWND g_window;
char g_root[MAX_PATH];
int g_served, g_limit;
bool g_stop;
bool g_secure;
SECURITYCREDENTIALSA g_credentials = {sizeof(SECURITYCREDENTIALSA)};
char g_chunk[kChunk]; // one piece of a file on its way to a client

void Report(const char *what)
{
    char text[256];
    DWORD code = InetGetLastError();
    InetGetErrorStringA(code, text, sizeof(text));
    printf("corvhttpd: %s: %s (0x%08lX)\n", what, text, code);
    fflush(stdout);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns the request target into a path below the root. Returns 0 with the path in out, or
// the status that refuses it (400 for what may never be served, 404 for nothing to serve).
// The checks run on the decoded text, so an escaped ".." or "\" is refused as well.
int ResolvePath(const char *target, char *out, size_t size)
{
    if (target[0] != '/')
        return 400;
    char relative[MAX_PATH];
    size_t n = 0;
    for (const char *p = target + 1; *p && *p != '?' && *p != '#'; p++) {
        char c = *p;
        if (c == '%') {
            int high = HexDigit(p[1]), low = high < 0 ? -1 : HexDigit(p[2]);
            if (low < 0)
                return 400;
            c = static_cast<char>(high * 16 + low);
            p += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':')
            return 400;
        if (n + 1 >= sizeof(relative))
            return 404;
        relative[n++] = c == '/' ? '\\' : c;
    }
    relative[n] = 0;
    if (relative[0] == '\\' || strstr(relative, ".."))
        return 400;
    if (n == 0)
        return 404; // no directory listings
    if (static_cast<size_t>(snprintf(out, size, "%s\\%s", g_root, relative)) >= size)
        return 404;
    return 0;
}

bool WriteLine(SOCKET s, const char *text)
{
    int sent = 0;
    return InetWriteLineA(s, text, &sent) != FALSE;
}

// The status line and headers, then the empty line that ends them: one InetWriteLine of
// the whole block (its own line end is the empty line's), so that the head costs one call.
bool WriteHead(SOCKET s, int status, const char *reason, DWORD length, const char *type)
{
    char head[512];
    snprintf(head, sizeof(head),
             "HTTP/1.0 %d %s\r\nContent-Length: %lu\r\nContent-Type: %s\r\n"
             "Server: corvhttpd\r\n%sConnection: close\r\n",
             status, reason, length, type,
             // Over TLS the client is told to keep to TLS for this host (RFC 6797).
             g_secure ? "Strict-Transport-Security: max-age=31536000\r\n" : "");
    return WriteLine(s, head);
}

const char *Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    default: return "Error";
    }
}

// An error answer, with its status line as the body.
void WriteError(SOCKET s, int status, bool body)
{
    char text[64];
    snprintf(text, sizeof(text), "%d %s", status, Reason(status));
    if (WriteHead(s, status, Reason(status), static_cast<DWORD>(strlen(text) + 2), "text/plain") &&
        body)
        WriteLine(s, text);
}

// Opens a plain file for sending; INVALID_HANDLE_VALUE for anything else (directories fail
// to open, devices such as CON or NUL are not disk files).
HANDLE OpenPlainFile(const char *path, DWORD *size)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    LARGE_INTEGER length;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length) ||
        length.QuadPart > 0xFFFFFFFFll) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    *size = static_cast<DWORD>(length.QuadPart);
    return file;
}

// Where the request's header block ends (after its empty line, LF or CR LF), or 0 while it
// has not come whole.
size_t RequestEnd(const char *request, size_t length)
{
    size_t lineStart = 0;
    for (size_t i = 0; i < length; i++) {
        if (request[i] != '\n')
            continue;
        size_t lineLength = i - lineStart;
        if (lineLength == 0 || (lineLength == 1 && request[lineStart] == '\r'))
            return i + 1;
        lineStart = i + 1;
    }
    return 0;
}

// Answers the request whose header block is complete: the status, and in *file the file
// whose bytes are to follow the head (INVALID_HANDLE_VALUE when none).
int Answer(SOCKET s, const Client &c, char *target, size_t targetSize, HANDLE *file, DWORD *size)
{
    *file = INVALID_HANDLE_VALUE;
    // The request line, without its CR LF.
    char line[4096];
    size_t n = 0;
    while (n < c.length && c.request[n] != '\n' && n < sizeof(line) - 1)
        n++;
    bool tooLong = n == sizeof(line) - 1;
    memcpy(line, c.request, n);
    if (n > 0 && line[n - 1] == '\r')
        n--;
    line[n] = 0;
    char method[16] = "", version[16] = "";
    char format[32];
    snprintf(format, sizeof(format), "%%15s %%%us %%15s", static_cast<unsigned>(targetSize - 1));
    int fields = sscanf(line, format, method, target, version);
    bool head = strcmp(method, "HEAD") == 0;
    if (tooLong || fields != 3 || strncmp(version, "HTTP/", 5) != 0) {
        WriteError(s, 400, true);
        return 400;
    }
    if (!head && strcmp(method, "GET") != 0) {
        WriteError(s, 501, true);
        return 501;
    }
    char path[MAX_PATH];
    int refused = ResolvePath(target, path, sizeof(path));
    HANDLE opened = refused ? INVALID_HANDLE_VALUE : OpenPlainFile(path, size);
    if (opened == INVALID_HANDLE_VALUE) {
        int status = refused ? refused : 404;
        WriteError(s, status, !head);
        return status;
    }
    if (WriteHead(s, 200, "OK", *size, "application/octet-stream") && !head && *size > 0)
        *file = opened;
    else
        CloseHandle(opened);
    return 200;
}

void EndClient(Client *c)
{
    g_slots.erase(c->socket);
    InetDisconnect(c->socket);
    c->socket = INVALID_SOCKET;
    c->state = kFree;
    if (c->file != INVALID_HANDLE_VALUE)
        CloseHandle(c->file);
    c->file = INVALID_HANDLE_VALUE;
}

// The end of a request, answered whole or not: the connection closed, the request counted.
void FinishClient(Client *c)
{
    if (c->file != INVALID_HANDLE_VALUE && c->sent != c->size)
        printf("corvhttpd: %s: sent %lu of %lu bytes\n", c->target, c->sent, c->size);
    printf("corvhttpd: %s -> %d\n", c->target, c->status);
    fflush(stdout);
    EndClient(c);
    ++g_served;
    if (g_limit > 0) {
        SetTimer(g_window, kIdleTimer, kIdleMs, nullptr);
        if (g_served == g_limit)
            g_stop = true;
    }
}

// Sends what the socket takes of the client's file, from where it stands; the rest goes on
// the next INET_EVENT_WRITE, which the library delivers once the socket takes more.
void SendMore(Client *c)
{
    while (c->sent < c->size) {
        DWORD want = c->size - c->sent < kChunk ? c->size - c->sent : kChunk, got = 0;
        LARGE_INTEGER at;
        at.QuadPart = c->sent;
        if (!SetFilePointerEx(c->file, at, nullptr, FILE_BEGIN) ||
            !ReadFile(c->file, g_chunk, want, &got, nullptr) || got == 0) {
            printf("corvhttpd: %s: the file could not be read\n", c->target);
            break;
        }
        int written = InetWrite(c->socket, g_chunk, static_cast<int>(got));
        if (written == INET_ERROR) {
            if (InetGetLastError() == LN_ERROR_OPERATION_WOULD_BLOCK)
                return;
            Report("send");
            break;
        }
        c->sent += static_cast<DWORD>(written);
        c->moved = GetTickCount();
    }
    FinishClient(c);
}

void ClientEvent(SOCKET hSocket, UINT nEventId, DWORD dwError, size_t slot)
{
    if (slot >= g_clients.size())
        return;
    Client *c = &g_clients[slot];
    if (c->socket == hSocket && c->state == kSecuring && nEventId == INET_EVENT_SECURE) {
        if (dwError) {
            InetSetLastError(dwError);
            Report("secure accept");
            EndClient(c);
            return;
        }
        char prefix[48];
        snprintf(prefix, sizeof(prefix), "corvhttpd: client %u", static_cast<unsigned>(hSocket));
        if (!PrintSecurityInformation(prefix, hSocket))
            Report("security information");
        c->state = kWaiting;
        return;
    }
    if (c->socket != hSocket)
        return;
    // A client being answered takes its file as the socket takes it. Its end of the
    // connection does not cut the answer (a client may stop sending once its request is in),
    // but a client that is gone makes the next write fail.
    if (c->state == kSending) {
        if (nEventId == INET_EVENT_WRITE || nEventId == INET_EVENT_DISCONNECT)
            SendMore(c);
        return;
    }
    if (c->state != kWaiting)
        return;
    if (nEventId == INET_EVENT_DISCONNECT) {
        EndClient(c);
        return;
    }
    if (nEventId != INET_EVENT_READ)
        return;
    // What has come, added to the request; nothing waits for more.
    int got =
        InetRead(hSocket, c->request + c->length, static_cast<int>(kRequestLimit - c->length));
    if (got == 0 || (got == INET_ERROR && InetGetLastError() != LN_ERROR_OPERATION_WOULD_BLOCK)) {
        EndClient(c); // gone before its request was whole
        return;
    }
    if (got > 0)
        c->length += static_cast<size_t>(got);
    if (!RequestEnd(c->request, c->length) && c->length < kRequestLimit)
        return;
    // A header block that fills the whole request area is answered 400 by its request line.
    c->target[0] = 0;
    c->status = Answer(hSocket, *c, c->target, sizeof(c->target), &c->file, &c->size);
    if (c->file == INVALID_HANDLE_VALUE)
        c->size = 0; // the head was all there is to send
    c->state = kSending;
    c->sent = 0;
    c->moved = GetTickCount();
    SendMore(c);
}

void AcceptClient(SOCKET listener)
{
    // The client's events come to this program's window; the handshake of a secure caller
    // goes on by them once the accept returns.
    SOCKET s = g_secure
                   ? InetAsyncAcceptExA(listener, kTimeoutSeconds,
                                        INET_OPTION_SECURE | INET_OPTION_EVENT_HANDSHAKE,
                                        &g_credentials, g_window, WM_CLIENT)
                   : InetAsyncAcceptExA(listener, kTimeoutSeconds, 0, nullptr, g_window, WM_CLIENT);
    if (s == INVALID_SOCKET) {
        if (InetGetLastError() != LN_ERROR_OPERATION_WOULD_BLOCK)
            Report(g_secure ? "secure accept" : "accept");
        return;
    }
    size_t slot = 0;
    while (slot < g_clients.size() && g_clients[slot].state != kFree)
        slot++;
    if (slot == g_clients.size()) {
        if (slot == kMaxClients) {
            // Full: the caller hears why (over TLS its handshake has not run: it sees a close).
            if (!g_secure)
                WriteError(s, 503, true);
            InetDisconnect(s);
            return;
        }
        g_clients.emplace_back();
    }
    Client &c = g_clients[slot];
    c.socket = s;
    c.state = g_secure ? kSecuring : kWaiting;
    c.accepted = GetTickCount();
    c.length = 0;
    c.file = INVALID_HANDLE_VALUE;
    c.size = c.sent = 0;
    g_slots[s] = slot;
}

// Closes the connections whose handshake or request is not in by its deadline, and those
// that have taken nothing of their answer for as long.
void CloseLateClients()
{
    DWORD now = GetTickCount();
    for (Client &c : g_clients) {
        if ((c.state == kSecuring || c.state == kWaiting) &&
            now - c.accepted > kTimeoutSeconds * 1000) {
            printf("corvhttpd: client %u: no request within %u s\n",
                   static_cast<unsigned>(c.socket), kTimeoutSeconds);
            fflush(stdout);
            EndClient(&c);
        } else if (c.state == kSending && now - c.moved > kTimeoutSeconds * 1000) {
            printf("corvhttpd: client %u: took nothing for %u s\n", static_cast<unsigned>(c.socket),
                   kTimeoutSeconds);
            FinishClient(&c);
        }
    }
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SOCKET listener = static_cast<SOCKET>(wParam);
    if (uMsg == WM_LISTENER && (listener == g_listeners[0] || listener == g_listeners[1]) &&
        LOWORD(lParam) == INET_EVENT_ACCEPT) {
        AcceptClient(listener);
        return 0;
    }
    if (uMsg == WM_CLIENT) {
        SOCKET s = static_cast<SOCKET>(wParam);
        auto slot = g_slots.find(s);
        // The message's error is the low word of the library's; the whole one is the last.
        if (slot != g_slots.end())
            ClientEvent(s, LOWORD(lParam), HIWORD(lParam) ? InetGetLastError() : 0, slot->second);
        return 0;
    }
    if (uMsg == WM_TIMER && wParam == kDeadlineTimer) {
        CloseLateClients();
        return 0;
    }
    if (uMsg == WM_TIMER && wParam == kIdleTimer) {
        printf("corvhttpd: no request for %u s\n", kIdleMs / 1000);
        g_stop = true;
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 4 && strcmp(argv[1], "--tls") == 0) {
        g_secure = true;
        g_credentials.dwOptions = CREDENTIAL_PFXFILE;
        g_credentials.lpszCertStore = argv[2];
        g_credentials.lpszPassword = argv[3];
        g_credentials.lpszCertName = argv[4];
        argc -= 4;
        argv += 4;
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr,
                "usage: corvhttpd [--tls FILE.pfx PASSWORD NAME] port rootdir [requests]\n");
        return 2;
    }
    UINT port = static_cast<UINT>(atoi(argv[1]));
    g_limit = argc > 3 ? atoi(argv[3]) : 0;
    snprintf(g_root, sizeof(g_root), "%s", argv[2]);
    for (size_t n = strlen(g_root); n > 1 && (g_root[n - 1] == '/' || g_root[n - 1] == '\\');)
        g_root[--n] = 0;
    DWORD attributes = GetFileAttributesA(g_root);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "corvhttpd: %s is not a directory\n", g_root);
        return 2;
    }
    attributes = g_secure ? GetFileAttributesA(g_credentials.lpszCertStore) : 0;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "corvhttpd: %s is not a file\n", g_credentials.lpszCertStore);
        return 2;
    }
    if (!InetInitializeA(nullptr, nullptr)) {
        Report("initialize");
        return 1;
    }
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "corvhttpd";
    RegisterClassA(&wc);
    g_window = CreateWindowA("corvhttpd", "corvhttpd", 0, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
    g_listeners[0] = InetAsyncListenExA(INET_ADDRESS_LOOPBACK, port, kBacklog,
                                        INET_OPTION_REUSEADDR, g_window, WM_LISTENER);
    if (g_listeners[0] == INVALID_SOCKET) {
        Report("listen");
        InetUninitialize();
        return 1;
    }
    g_listeners[1] = InetAsyncListenAtA("::1", port, g_window, WM_LISTENER);
    if (g_listeners[1] == INVALID_SOCKET)
        Report("listen on [::1]");
    printf("corvhttpd: serving %s\n", g_root);
    if (g_secure)
        printf("corvhttpd: over TLS with \"%s\" from %s\n", g_credentials.lpszCertName,
               g_credentials.lpszCertStore);
    if (g_listeners[1] != INVALID_SOCKET)
        printf("corvhttpd: listening on 127.0.0.1:%u and [::1]:%u\n", port, port);
    else
        printf("corvhttpd: listening on 127.0.0.1:%u\n", port);
    fflush(stdout);
    if (g_limit > 0)
        SetTimer(g_window, kIdleTimer, kIdleMs, nullptr);
    SetTimer(g_window, kDeadlineTimer, 1000, nullptr);
    MSG msg;
    while (!g_stop && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    for (SOCKET listener : g_listeners)
        if (listener != INVALID_SOCKET)
            InetDisconnect(listener);
    InetUninitialize();
    printf("corvhttpd: served %d request(s), stopping\n", g_served);
    return 0;
}
