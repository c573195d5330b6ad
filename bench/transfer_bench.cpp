// transfer_bench - what the library's blocking InetWrite/InetRead cost against raw WS2_32,
// over loopback to a Linux peer (a sink for bulk data, an echo for round trips).
//
//     transfer_bench [--quick]
//
// For each figure it runs, interleaved in one process:
//   a  the library: InetWrite / InetRead on a blocking handle (each waits with the handle's
//      timeout, then makes one transfer)
//   b  raw WS2_32 with the same semantics: select with the timeout before each send and recv
//   c  bare blocking send / recv: the limit
// and prints the best of three rounds, the ratios a/b and a/c, and then (in a child process
// that loads the test provider corvsock11.dll as the sockets provider, which counts every
// call) the provider calls per operation of a and b.
#include <winsock2.h>
#include <corvnet.h>
#include "test_support.h"
#include "bench_support.h"
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int kTimeoutSeconds = 60;
typedef int(WINAPI *SendFn)(SOCKET, const char *, int, int);
typedef int(WINAPI *RecvFn)(SOCKET, char *, int, int);

// The raw paths call through these, so the counting pass can aim them at the provider.
struct RawApi {
    SelectFn select = ::select;
    SendFn send = ::send;
    RecvFn recv = ::recv;
} g_raw;

enum Method { kLibrary, kRawSelect, kBare };
const char *const kMethodNames[] = {"a library", "b raw+select", "c bare"};

int Send(Method m, SOCKET s, const char *buf, int len)
{
    if (m == kLibrary)
        return InetWrite(s, buf, len);
    if (m == kRawSelect && !SelectReady(g_raw.select, s, true, kTimeoutSeconds))
        return -1;
    return g_raw.send(s, buf, len, 0);
}

int Recv(Method m, SOCKET s, char *buf, int len)
{
    if (m == kLibrary)
        return InetRead(s, buf, len);
    if (m == kRawSelect && !SelectReady(g_raw.select, s, false, kTimeoutSeconds))
        return -1;
    return g_raw.recv(s, buf, len, 0);
}

SOCKET Open(Method m, unsigned short port)
{
    if (m == kLibrary)
        return InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, kTimeoutSeconds);
    return RawConnect(port);
}

void Close(Method m, SOCKET s)
{
    if (m == kLibrary)
        InetDisconnect(s);
    else
        closesocket(s);
}

// Sends total bytes in chunks to the sink and waits for its count; milliseconds or -1.
double Bulk(Method m, unsigned short sink, long long total, int chunk, long long *ops)
{
    std::vector<char> buf(chunk, 'x');
    SOCKET s = Open(m, sink);
    if (s == INVALID_SOCKET)
        return -1;
    LARGE_INTEGER start = Now();
    long long sent = 0;
    *ops = 0;
    while (sent < total) {
        int n =
            Send(m, s, buf.data(), static_cast<int>(total - sent < chunk ? total - sent : chunk));
        if (n <= 0) {
            Close(m, s);
            return -1;
        }
        sent += n;
        ++*ops;
    }
    if (m == kLibrary)
        InetShutdown(s, INET_SHUTDOWN_WRITE);
    else
        shutdown(s, SD_SEND);
    char reply[32] = {};
    int got = Recv(m, s, reply, sizeof(reply) - 1);
    double ms = ElapsedMs(start);
    Close(m, s);
    if (got <= 0 || atoll(reply) != total)
        return -1;
    return ms;
}

// count one-byte round trips through the echo peer; milliseconds or -1.
double RoundTrips(Method m, unsigned short echo, int count)
{
    SOCKET s = Open(m, echo);
    if (s == INVALID_SOCKET)
        return -1;
    if (m != kLibrary) {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on), sizeof(on));
    } else {
        InetSetOption(s, INET_OPTION_NODELAY, TRUE);
    }
    LARGE_INTEGER start = Now();
    char byte = 'p';
    for (int i = 0; i < count; i++) {
        if (Send(m, s, &byte, 1) != 1 || Recv(m, s, &byte, 1) != 1) {
            Close(m, s);
            return -1;
        }
    }
    double ms = ElapsedMs(start);
    Close(m, s);
    return ms;
}

struct Figure {
    const char *name;
    double best[3];
};

void PrintFigure(const Figure &f, const char *unit)
{
    printf("%-28s", f.name);
    for (int m = 0; m < 3; m++)
        printf("  %s %10.1f %s", kMethodNames[m], f.best[m], unit);
    double ab = f.best[0] / f.best[1];
    double ac = f.best[0] / f.best[2];
    printf("\n%-28s  a/b %.3f   a/c %.3f\n", "", ab, ac);
}

int TimingPass(bool quick)
{
    LinuxPeers peers;
    if (!peers.Start()) {
        fprintf(stderr, "transfer_bench: cannot start the Linux peers\n");
        return 1;
    }
    long long total = quick ? (32ll << 20) : (256ll << 20);
    int trips = quick ? 2000 : 20000;
    Figure bulk64 = {"bulk, 64 KiB writes (MiB/s)", {0, 0, 0}};
    Figure bulk4 = {"bulk, 4 KiB writes (MiB/s)", {0, 0, 0}};
    Figure rtt = {"1-byte round trip (us)", {1e18, 1e18, 1e18}};
    for (int round = 0; round < 3; round++) {
        for (int m = 0; m < 3; m++) {
            long long ops;
            double ms = Bulk(static_cast<Method>(m), peers.sink, total, 65536, &ops);
            if (ms > 0 && total / 1048576.0 / (ms / 1000) > bulk64.best[m])
                bulk64.best[m] = total / 1048576.0 / (ms / 1000);
            ms = Bulk(static_cast<Method>(m), peers.sink, total, 4096, &ops);
            if (ms > 0 && total / 1048576.0 / (ms / 1000) > bulk4.best[m])
                bulk4.best[m] = total / 1048576.0 / (ms / 1000);
            ms = RoundTrips(static_cast<Method>(m), peers.echo, trips);
            if (ms > 0 && ms * 1000 / trips < rtt.best[m])
                rtt.best[m] = ms * 1000 / trips;
        }
    }
    printf("transfer_bench: %lld MiB per bulk figure, %d round trips, best of 3 interleaved "
           "rounds\n\n",
           total >> 20, trips);
    PrintFigure(bulk64, "MiB/s");
    PrintFigure(bulk4, "MiB/s");
    PrintFigure(rtt, "us");
    printf("(goals: a/b >= 0.95 for throughput, a/b <= 1.05 for round trips)\n");

    // The library again with the trace module loaded but tracing off, against the figures
    // above, taken before the module was ever loaded: what merely having it costs.
    char logPath[MAX_PATH];
    GetTempPathA(sizeof(logPath), logPath);
    lstrcatA(logPath, "transfer_bench_trace.log");
    BOOL loaded = InetEnableTraceA(logPath, TRACE_DEFAULT);
    InetDisableTrace();
    DeleteFileA(logPath);
    if (!loaded) {
        printf("\ntrace module: WSATRACE.DLL could not be loaded; no figure\n");
        return 0;
    }
    double tracedBulk = 0, tracedTrip = 1e18;
    for (int round = 0; round < 3; round++) {
        long long ops;
        double ms = Bulk(kLibrary, peers.sink, total, 65536, &ops);
        if (ms > 0 && total / 1048576.0 / (ms / 1000) > tracedBulk)
            tracedBulk = total / 1048576.0 / (ms / 1000);
        ms = RoundTrips(kLibrary, peers.echo, trips);
        if (ms > 0 && ms * 1000 / trips < tracedTrip)
            tracedTrip = ms * 1000 / trips;
    }
    printf("\ntrace module loaded, tracing off (best of 3, after the rounds above):\n");
    printf("  bulk, 64 KiB writes   %8.1f MiB/s against %8.1f untraced: %.3f of untraced\n",
           tracedBulk, bulk64.best[0], tracedBulk / bulk64.best[0]);
    printf("  1-byte round trip     %8.1f us    against %8.1f untraced: %.3f of untraced speed\n",
           tracedTrip, rtt.best[0], rtt.best[0] / tracedTrip);
    printf("(goal: >= 0.98 of untraced)\n");
    return 0;
}

// Runs in a child process whose library uses the counting test provider.
int CountingPass()
{
    TestProvider provider;
    if (!StartCountingLibrary(provider))
        return 0;
    g_raw.select = provider.Entry<SelectFn>("select");
    g_raw.send = provider.Entry<SendFn>("send");
    g_raw.recv = provider.Entry<RecvFn>("recv");
    LinuxPeers peers;
    if (!peers.Start())
        return 1;
    const char *const entries[] = {"select",        "send",       "recv", "ioctlsocket",
                                   "WSAIsBlocking", "getsockopt", nullptr};
    printf("\nprovider calls per operation (counted by the test provider)\n");
    for (int m = 0; m < 2; m++) {
        long long ops = 0;
        // Count only the transfers: open the connection first, then reset the counters.
        SOCKET s = Open(static_cast<Method>(m), peers.echo);
        provider.Reset();
        const int n = 1000;
        char byte = 'p';
        for (int i = 0; i < n; i++) {
            Send(static_cast<Method>(m), s, &byte, 1);
            Recv(static_cast<Method>(m), s, &byte, 1);
        }
        ops = n;
        std::string detail;
        long total = CountCalls(provider, entries, &detail, static_cast<double>(ops), 2);
        printf("  %-13s round trip (write+read): %.2f calls:%s\n", kMethodNames[m],
               static_cast<double>(total) / ops, detail.c_str());
        Close(static_cast<Method>(m), s);
    }
    InetUninitialize();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return BenchMain(argc, argv, TimingPass, CountingPass, 120000);
}
