// corvecho - an event-driven line echo server built on corvnet.
//
//     corvecho port [clients]
//
// Listens on 127.0.0.1:port with an asynchronous listening handle whose events arrive as
// messages to this program's window; each accepted client is served through callbacks
// (INET_EVENT_READ, INET_EVENT_DISCONNECT) that collect its text into lines and answer each
// line with "echo: <line>". A line "quit" ends that client's session. Nothing waits inside
// an event: a client that sends a byte now and then holds only its own line, and the table of
// clients grows with them up to kMaxClients, beyond which a caller is told "busy" and closed.
// A client silent for kIdleSeconds is told "idle" and closed. With a client count the server
// stops after that many clients, or once nobody has connected or sent anything for a minute;
// without one (0) it runs until it is closed.
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#define WM_LISTENER (WM_APP + 1)

struct Client {
    SOCKET socket;
    char line[1024];
    int length;
    DWORD lastHeard; // GetTickCount when it last sent something, or connected
};

static const size_t kMaxClients = 4096;
static const DWORD kIdleSeconds = 60;
static const DWORD kServerIdleMs = 60000; // with a client count: a server nobody visits stops
static const UINT_PTR kSweepTimer = 1;
static const UINT kBacklog = 256;

static std::vector<Client> g_clients;
static SOCKET g_listener = INVALID_SOCKET;
static int g_served, g_limit = 1;
static DWORD g_lastActivity;

static void Report(const char *what)
{
    char text[256];
    InetGetErrorStringA(0, text, sizeof(text));
    printf("corvecho: %s: %s\n", what, text);
    fflush(stdout);
}

static void EndClient(Client *c, const char *why)
{
    printf("corvecho: client %u %s\n", static_cast<unsigned>(c->socket), why);
    fflush(stdout);
    InetDisconnect(c->socket);
    c->socket = INVALID_SOCKET;
    if (++g_served == g_limit)
        PostQuitMessage(0);
}

static void Send(SOCKET s, const char *text);

// Closes the clients silent for too long; with a client count, stops a server nobody has
// visited for a while.
static void Sweep()
{
    DWORD now = GetTickCount();
    for (Client &c : g_clients)
        if (c.socket != INVALID_SOCKET && now - c.lastHeard > kIdleSeconds * 1000) {
            Send(c.socket, "idle\r\n");
            EndClient(&c, "was idle");
        }
    if (g_limit > 0 && now - g_lastActivity > kServerIdleMs) {
        printf("corvecho: nobody for %lu s\n", kServerIdleMs / 1000);
        PostQuitMessage(0);
    }
}

static void Send(SOCKET s, const char *text)
{
    int length = static_cast<int>(strlen(text));
    while (length > 0) {
        int n = InetWrite(s, text, length);
        if (n == INET_ERROR)
            return;
        text += n;
        length -= n;
    }
}

// Takes the complete lines out of what the client sent and answers each.
static void HandleLines(Client *c)
{
    char *start = c->line;
    char *end;
    while ((end = static_cast<char *>(memchr(start, '\n', c->line + c->length - start)))) {
        *end = 0;
        if (end > start && end[-1] == '\r')
            end[-1] = 0;
        if (strcmp(start, "quit") == 0) {
            Send(c->socket, "bye\r\n");
            EndClient(c, "said quit");
            return;
        }
        char reply[1100];
        snprintf(reply, sizeof(reply), "echo: %s\r\n", start);
        Send(c->socket, reply);
        start = end + 1;
    }
    c->length -= static_cast<int>(start - c->line);
    memmove(c->line, start, c->length);
    if (c->length == sizeof(c->line)) { // a line too long for us: answer what we have
        c->line[c->length - 1] = '\n';
        HandleLines(c);
    }
}

static VOID CALLBACK ClientEvent(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    if (dwParam >= g_clients.size())
        return;
    Client *c = &g_clients[dwParam];
    if (c->socket != hSocket)
        return;
    c->lastHeard = g_lastActivity = GetTickCount();
    if (nEventId == INET_EVENT_READ) {
        int n = InetRead(hSocket, c->line + c->length, sizeof(c->line) - c->length);
        if (n > 0) {
            c->length += n;
            HandleLines(c);
        } else if (n == 0) {
            EndClient(c, "closed");
        }
    } else if (nEventId == INET_EVENT_DISCONNECT) {
        EndClient(c, "disconnected");
    }
}

static void AcceptClient()
{
    SOCKET s = InetAccept(g_listener, 0);
    if (s == INVALID_SOCKET) {
        Report("accept");
        return;
    }
    g_lastActivity = GetTickCount();
    size_t slot = 0;
    while (slot < g_clients.size() && g_clients[slot].socket != INVALID_SOCKET)
        slot++;
    if (slot == g_clients.size()) {
        if (slot == kMaxClients) {
            // Full: the caller hears why, rather than a silent close.
            Send(s, "busy\r\n");
            InetDisconnect(s);
            return;
        }
        g_clients.push_back(Client{INVALID_SOCKET, {}, 0, 0});
    }
    Client &c = g_clients[slot];
    c.socket = s;
    c.length = 0;
    c.lastHeard = g_lastActivity;
    InetRegisterEvent(s, INET_EVENT_READ | INET_EVENT_DISCONNECT, ClientEvent,
                      static_cast<DWORD>(slot));
    printf("corvecho: client %u connected\n", static_cast<unsigned>(s));
    fflush(stdout);
    Send(s, "hello from corvecho\r\n");
}

static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_LISTENER && static_cast<SOCKET>(wParam) == g_listener &&
        LOWORD(lParam) == INET_EVENT_ACCEPT) {
        AcceptClient();
        return 0;
    }
    if (uMsg == WM_TIMER && wParam == kSweepTimer) {
        Sweep();
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: corvecho port [clients]\n");
        return 2;
    }
    if (argc > 2)
        g_limit = atoi(argv[2]);
    if (!InetInitializeA(NULL, NULL)) {
        Report("initialize");
        return 1;
    }
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "corvecho";
    RegisterClassA(&wc);
    HWND window =
        CreateWindowA("corvecho", "corvecho", 0, 0, 0, 0, 0, NULL, NULL, wc.hInstance, NULL);
    // A queue long enough for a burst of callers: with a short one most of it is refused.
    g_listener = InetAsyncListenExA(INET_ADDRESS_LOOPBACK, static_cast<UINT>(atoi(argv[1])),
                                    kBacklog, 0, window, WM_LISTENER);
    if (g_listener == INVALID_SOCKET) {
        Report("listen");
        InetUninitialize();
        return 1;
    }
    printf("corvecho: listening on 127.0.0.1:%s\n", argv[1]);
    fflush(stdout);
    g_lastActivity = GetTickCount();
    SetTimer(window, kSweepTimer, 1000, NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    for (Client &c : g_clients)
        if (c.socket != INVALID_SOCKET)
            InetDisconnect(c.socket);
    InetDisconnect(g_listener);
    InetUninitialize();
    printf("corvecho: served %d client(s), stopping\n", g_served);
    return 0;
}
