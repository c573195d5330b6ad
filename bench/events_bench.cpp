// events_bench - what the library's servers and event delivery cost against raw WS2_32.
//
//     events_bench [--quick]
//
// Two figures, each interleaved in one process, best of three rounds:
//   accepts  connections per second taken by a synchronous server from a raw-socket client
//            on another thread: a = InetListen / InetAccept(h, timeout) / InetDisconnect,
//            b = raw select with the timeout then accept (same semantics), c = bare accept;
//            and b' = raw with the calls the library's accept and disconnect make by their
//            definition (the names of both ends recorded, an orderly shut-down before the
//            close), which tells the library's own cost apart from what it is asked to do
//   events   16-byte messages per second delivered from a Linux peer that sends 100 000 of
//            them: a = an INET_EVENT_READ callback that reads 16 bytes with InetRead,
//            b = a raw WSAAsyncSelect window procedure that tests FIONREAD then recv(16)
//            (same semantics), c = a bare one that calls recv(16) on each FD_READ
//   handles  the cost of a cheap handle call (InetGetTimeout) and of a 16-byte write/read
//            round trip on the newest handle with 1, 1 024 and 4 096 handles open (the others
//            idle and connected to a Linux peer, so that their far ends are in another
//            process), as ratios against 1 handle
// It prints the figures, the ratios a/b and a/c, and then (in a child process whose library
// uses the counting test provider corvsock11.dll) the provider calls per operation.
#include <winsock2.h>
#include <corvnet.h>
#include "test_support.h"
#include "test_provider.h"
#include "bench_support.h"
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int kTimeoutSeconds = 60;
const int kMessage = 16;
enum Method { kLibrary, kRawSelect, kBare, kRawFull };
const char *const kMethodNames[] = {"a library", "b raw+select", "c bare"};

typedef SOCKET(WINAPI *AcceptFn)(SOCKET, sockaddr *, int *);
typedef int(WINAPI *RecvFn)(SOCKET, char *, int, int);
typedef int(WINAPI *IoctlFn)(SOCKET, long, u_long *);
typedef int(WINAPI *AsyncSelectFn)(SOCKET, HWND, u_int, long);
typedef int(WINAPI *NameFn)(SOCKET, sockaddr *, int *);
typedef int(WINAPI *ShutdownFn)(SOCKET, int);
struct RawApi {
    SelectFn select = ::select;
    AcceptFn accept = ::accept;
    RecvFn recv = ::recv;
    IoctlFn ioctlsocket = ::ioctlsocket;
    AsyncSelectFn WSAAsyncSelect = ::WSAAsyncSelect;
    NameFn getsockname = ::getsockname;
    NameFn getpeername = ::getpeername;
    ShutdownFn shutdown = ::shutdown;
} g_raw;

// ---- accepts ---------------------------------------------------------------------------

struct ClientRun {
    unsigned short port;
    int count;
    volatile LONG done;
};

DWORD WINAPI ConnectLoop(LPVOID p)
{
    ClientRun *run = static_cast<ClientRun *>(p);
    for (int i = 0; i < run->count; i++) {
        SOCKET s = RawConnect(run->port);
        if (s == INVALID_SOCKET)
            break;
        char byte;
        recv(s, &byte, 1, 0); // paced by the server: it closes what it accepted
        closesocket(s);
    }
    InterlockedExchange(&run->done, 1);
    return 0;
}

// Accepts count connections; connections per second, or -1.
double Accepts(Method m, int count)
{
    SOCKET listener;
    unsigned short port = 0;
    if (m == kLibrary) {
        listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
        sockaddr_in a = {};
        int len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    } else {
        listener = RawListen(&port);
    }
    if (listener == INVALID_SOCKET)
        return -1;
    ClientRun run = {port, count, 0};
    HANDLE client = CreateThread(nullptr, 0, ConnectLoop, &run, 0, nullptr);
    LARGE_INTEGER start = Now();
    int accepted = 0;
    for (; accepted < count; accepted++) {
        SOCKET s;
        if (m == kLibrary) {
            s = InetAccept(listener, kTimeoutSeconds);
        } else {
            if ((m == kRawSelect || m == kRawFull) &&
                !SelectReady(g_raw.select, listener, false, kTimeoutSeconds))
                break;
            s = g_raw.accept(listener, nullptr, nullptr);
        }
        if (s == INVALID_SOCKET)
            break;
        if (m == kRawFull) {
            sockaddr_in local, peer;
            int length = sizeof(local);
            g_raw.getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
            length = sizeof(peer);
            g_raw.getpeername(s, reinterpret_cast<sockaddr *>(&peer), &length);
            g_raw.shutdown(s, SD_SEND);
        }
        if (m == kLibrary)
            InetDisconnect(s);
        else
            closesocket(s);
    }
    double ms = ElapsedMs(start);
    WaitForSingleObject(client, 30000);
    CloseHandle(client);
    if (m == kLibrary)
        InetDisconnect(listener);
    else
        closesocket(listener);
    return accepted == count ? count / (ms / 1000) : -1;
}

// ---- events ----------------------------------------------------------------------------

struct EventRun {
    Method method;
    SOCKET socket;
    long long received, expected;
    long events;
};
EventRun g_run;

VOID CALLBACK ReadCallback(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    char buf[kMessage];
    int n = InetRead(hSocket, buf, kMessage);
    if (n > 0) {
        g_run.received += n;
        g_run.events++;
    }
}

LRESULT CALLBACK RawWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_USER + 1 && WSAGETSELECTEVENT(lParam) == FD_READ) {
        SOCKET s = static_cast<SOCKET>(wParam);
        if (g_run.method == kRawSelect) {
            u_long avail = 0;
            if (g_raw.ioctlsocket(s, FIONREAD, &avail) != 0 || avail == 0)
                return 0;
        }
        char buf[kMessage];
        int n = g_raw.recv(s, buf, kMessage, 0);
        if (n > 0) {
            g_run.received += n;
            g_run.events++;
        }
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

HWND RawWindow()
{
    static HWND window;
    if (!window) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = RawWindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "events_bench";
        RegisterClassA(&wc);
        window = CreateWindowA("events_bench", "", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                               nullptr);
    }
    return window;
}

// Receives the peer's burst through events; messages per second, or -1.
double Events(Method m, unsigned short burst, int messages)
{
    g_run = {m, INVALID_SOCKET, 0, static_cast<long long>(messages) * kMessage, 0};
    LARGE_INTEGER start;
    if (m == kLibrary) {
        g_run.socket = InetConnectA("127.0.0.1", burst, INET_PROTOCOL_TCP, kTimeoutSeconds);
        start = Now();
        if (g_run.socket == INVALID_SOCKET ||
            InetRegisterEvent(g_run.socket, INET_EVENT_READ, ReadCallback, 0) != 0)
            return -1;
    } else {
        g_run.socket = RawConnect(burst);
        start = Now();
        if (g_run.socket == INVALID_SOCKET ||
            g_raw.WSAAsyncSelect(g_run.socket, RawWindow(), WM_USER + 1, FD_READ) != 0)
            return -1;
    }
    bool complete = PumpUntil([] { return g_run.received >= g_run.expected; }, 120000);
    double ms = ElapsedMs(start);
    if (m == kLibrary)
        InetDisconnect(g_run.socket);
    else
        closesocket(g_run.socket);
    return complete ? messages / (ms / 1000) : -1;
}

// ---- handles ---------------------------------------------------------------------------

// Opens handles to the silent peer until count are open; false when one fails.
bool OpenIdleHandles(std::vector<SOCKET> *handles, size_t count, unsigned short silent)
{
    while (handles->size() < count) {
        SOCKET h = InetConnectA("127.0.0.1", silent, INET_PROTOCOL_TCP, kTimeoutSeconds);
        if (h == INVALID_SOCKET)
            return false;
        handles->push_back(h);
    }
    return true;
}

// One 16-byte echo round trip through the library's handle h, or through the raw socket s.
bool EchoRoundTrip(SOCKET h, SOCKET s)
{
    char buf[kMessage] = "0123456789abcde";
    if ((h != INVALID_SOCKET ? InetWrite(h, buf, kMessage) : send(s, buf, kMessage, 0)) != kMessage)
        return false;
    for (int got = 0; got < kMessage;) {
        int n = h != INVALID_SOCKET ? InetRead(h, buf + got, kMessage - got)
                                    : recv(s, buf + got, kMessage - got, 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// Nanoseconds per InetGetTimeout on h, and microseconds per 16-byte echo round trip through
// h and through the raw socket s (both connected to the echo peer).
void HandleCosts(SOCKET h, SOCKET s, int calls, int trips, double costs[3])
{
    LARGE_INTEGER start = Now();
    volatile INT sink = 0;
    for (int i = 0; i < calls; i++)
        sink = sink + InetGetTimeout(h);
    costs[0] = ElapsedMs(start) * 1e6 / calls;
    for (int k = 1; k < 3; k++) {
        start = Now();
        for (int i = 0; i < trips; i++)
            if (!EchoRoundTrip(k == 1 ? h : INVALID_SOCKET, s))
                break;
        costs[k] = ElapsedMs(start) * 1000 / trips;
    }
}

int HandlePass(bool quick)
{
    const size_t kCounts[] = {1, 1024, 4096};
    const int calls = quick ? 20000 : 200000, trips = quick ? 300 : 2000;
    LinuxPeers peers;
    if (!peers.Start("")) {
        fprintf(stderr, "events_bench: cannot start the Linux peers\n");
        return 1;
    }
    std::vector<SOCKET> idle;
    double best[3][3] = {};
    for (int k = 0; k < 3; k++) {
        if (!OpenIdleHandles(&idle, kCounts[k] - 1, peers.silent)) {
            printf("handles: could not open %u handles (%u open)\n",
                   static_cast<unsigned>(kCounts[k]), static_cast<unsigned>(idle.size()));
            break;
        }
        SOCKET newest = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, kTimeoutSeconds);
        SOCKET raw = RawConnect(peers.echo);
        if (newest == INVALID_SOCKET || raw == INVALID_SOCKET)
            break;
        for (int round = 0; round < 3; round++) {
            double costs[3];
            HandleCosts(newest, raw, calls, trips, costs);
            for (int c = 0; c < 3; c++)
                if (round == 0 || costs[c] < best[k][c])
                    best[k][c] = costs[c];
        }
        InetDisconnect(newest);
        closesocket(raw);
        printf("%-26s  %4u handles: InetGetTimeout %5.1f ns (%.2f of 1)   round trip %6.1f us "
               "(%.2f of 1; raw %6.1f us, %.2f of 1)\n",
               k == 0 ? "the newest handle's calls" : "", static_cast<unsigned>(kCounts[k]),
               best[k][0], best[k][0] / best[0][0], best[k][1], best[k][1] / best[0][1], best[k][2],
               best[k][2] / best[0][2]);
    }
    printf("%-26s  (goal: 4096 handles <= 1.10 of 1 handle; the raw round trip shows what the\n"
           "%-26s   provider itself pays for the open sockets)\n",
           "", "");
    for (SOCKET h : idle)
        InetDisconnect(h);
    return 0;
}

int TimingPass(bool quick)
{
    int accepts = quick ? 300 : 2000;
    int messages = quick ? 20000 : 100000;
    char args[64];
    snprintf(args, sizeof(args), "--burst %d", messages);
    LinuxPeers peers;
    if (!peers.Start(args)) {
        fprintf(stderr, "events_bench: cannot start the Linux peers\n");
        return 1;
    }
    double acceptBest[4] = {0, 0, 0, 0}, eventBest[3] = {0, 0, 0};
    for (int round = 0; round < 3; round++) {
        for (int m = 0; m < 4; m++) {
            double v = Accepts(static_cast<Method>(m), accepts);
            if (v > acceptBest[m])
                acceptBest[m] = v;
            if (m == kRawFull)
                continue;
            v = Events(static_cast<Method>(m), peers.burst, messages);
            if (v > eventBest[m])
                eventBest[m] = v;
        }
    }
    printf("events_bench: %d accepts, %d messages of %d bytes, best of 3 interleaved rounds\n\n",
           accepts, messages, kMessage);
    const double acceptShown[3] = {acceptBest[0], acceptBest[1], acceptBest[2]};
    PrintFigure("accepts per second", "/s", acceptShown, kMethodNames, 0);
    printf("%-26s  b' raw, the library's calls %9.0f /s   a/b' %.3f\n", "", acceptBest[kRawFull],
           acceptBest[0] / acceptBest[kRawFull]);
    PrintFigure("read events per second", "/s", eventBest, kMethodNames, 0);
    printf("(goal: a/b >= 0.95 for both)\n");
    return 0;
}

int CountingPass()
{
    TestProvider provider;
    if (!StartCountingLibrary(provider))
        return 0;
    g_raw.select = provider.Entry<SelectFn>("select");
    g_raw.accept = provider.Entry<AcceptFn>("accept");
    g_raw.recv = provider.Entry<RecvFn>("recv");
    g_raw.ioctlsocket = provider.Entry<IoctlFn>("ioctlsocket");
    g_raw.WSAAsyncSelect = provider.Entry<AsyncSelectFn>("WSAAsyncSelect");
    const int accepts = 200, messages = 5000;
    char args[64];
    snprintf(args, sizeof(args), "--burst %d", messages);
    LinuxPeers peers;
    if (!peers.Start(args))
        return 1;
    const char *const acceptEntries[] = {
        "select",      "accept",     "WSAAccept",   "WSAIsBlocking",  "getsockname",
        "getpeername", "getsockopt", "ioctlsocket", "WSAAsyncSelect", "shutdown",
        "closesocket", "setsockopt", nullptr};
    const char *const eventEntries[] = {"recv",          "ioctlsocket",    "select",
                                        "WSAIsBlocking", "WSAAsyncSelect", nullptr};
    printf("\nprovider calls per operation (counted by the test provider; the raw client's own\n"
           "calls go to WS2_32 and are not counted)\n");
    for (int m = 0; m < 2; m++) {
        provider.Reset();
        Accepts(static_cast<Method>(m), accepts);
        std::string detail;
        long total = CountCalls(provider, acceptEntries, &detail, accepts, 2);
        printf("  %-13s accept:  %.2f calls:%s\n", kMethodNames[m],
               static_cast<double>(total) / accepts, detail.c_str());
    }
    for (int m = 0; m < 2; m++) {
        provider.Reset();
        Events(static_cast<Method>(m), peers.burst, messages);
        std::string detail;
        long total = CountCalls(provider, eventEntries, &detail, messages, 2);
        printf("  %-13s event:   %.2f calls:%s\n", kMethodNames[m],
               static_cast<double>(total) / messages, detail.c_str());
    }
    InetUninitialize();
    return 0;
}

int TimingPasses(bool quick)
{
    int rc = TimingPass(quick);
    return rc != 0 ? rc : HandlePass(quick);
}

} // namespace

int main(int argc, char **argv)
{
    return BenchMain(argc, argv, TimingPasses, CountingPass, 300000);
}
