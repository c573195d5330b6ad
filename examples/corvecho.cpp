// corvecho - an event-driven line echo server built on corvnet.
//
//     corvecho port [clients]
//
// Listens on 127.0.0.1:port with an asynchronous listening handle whose events arrive as
// messages to this program's window; each accepted client is served through callbacks
// (INET_EVENT_READ, INET_EVENT_DISCONNECT) that collect its text into lines and answer each
// line with "echo: <line>". A line "quit" ends that client's session. After the given
// number of clients (default 1) the server stops.
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WM_LISTENER (WM_APP + 1)
#define MAX_CLIENTS 16

struct Client {
    SOCKET socket;
    char line[1024];
    int length;
};

static Client g_clients[MAX_CLIENTS];
static SOCKET g_listener = INVALID_SOCKET;
static int g_served, g_limit = 1;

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
    Client *c = &g_clients[dwParam];
    if (c->socket != hSocket)
        return;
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
    for (int i = 0; i < MAX_CLIENTS; i++) {
        if (g_clients[i].socket == INVALID_SOCKET) {
            g_clients[i].socket = s;
            g_clients[i].length = 0;
            InetRegisterEvent(s, INET_EVENT_READ | INET_EVENT_DISCONNECT, ClientEvent,
                              static_cast<DWORD>(i));
            printf("corvecho: client %u connected\n", static_cast<unsigned>(s));
            fflush(stdout);
            Send(s, "hello from corvecho\r\n");
            return;
        }
    }
    InetDisconnect(s); // full
}

static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_LISTENER && static_cast<SOCKET>(wParam) == g_listener &&
        LOWORD(lParam) == INET_EVENT_ACCEPT) {
        AcceptClient();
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
    for (Client &c : g_clients)
        c.socket = INVALID_SOCKET;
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
    g_listener = InetAsyncListen(INET_ADDRESS_LOOPBACK, static_cast<UINT>(atoi(argv[1])), window,
                                 WM_LISTENER);
    if (g_listener == INVALID_SOCKET) {
        Report("listen");
        InetUninitialize();
        return 1;
    }
    printf("corvecho: listening on 127.0.0.1:%s\n", argv[1]);
    fflush(stdout);
    // Bounded: a demonstration server that nobody visits stops after a minute.
    SetTimer(window, 1, 60000, NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_TIMER)
            break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    InetDisconnect(g_listener);
    InetUninitialize();
    printf("corvecho: served %d client(s), stopping\n", g_served);
    return 0;
}
