// Releasing a handle while code runs inside its close: a secure handle's close-notify waits
// (under the 1.1 test provider the blocking hook runs meanwhile), and what runs there may
// close the same handle again, abort it, abort another one or shut the library down (a
// plain close of another handle is refused there, as inside any 1.1 blocking call). Each
// socket is closed exactly once, the second close of a handle reports it invalid, and the
// close of a handle whose peer stopped reading keeps to the handle's timeout without holding
// up the calls of other threads. Handle numbers reused during a wait or with a notification
// still queued never let a call or an event reach the connection that took the number.
#include "provider_fixture.h"
#include "listener_connection.h"
#include "test_certificates.h"
#include "transfer_support.h"
#include <string.h>
#include <string>
#include <vector>

namespace {

SOCKET ConnectSecure(unsigned short port, UINT timeout = 10)
{
    return InetConnectExA("localhost", port, INET_PROTOCOL_TCP, timeout, INET_OPTION_SECURE, 0, 0,
                          nullptr);
}

// ---- Calls made from inside a close-notify wait ------------------------------------------

struct CloseInsideClose : ProviderTest {
    void SetUp() override
    {
        ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
        ProviderTest::SetUp();
    }
};

enum NestedAction { ABORT_SAME, DISCONNECT_SAME, ABORT_OTHER, UNINITIALIZE };

struct Nested {
    NestedAction action;
    SOCKET same = INVALID_SOCKET, other = INVALID_SOCKET;
    int calls = 0;
    INT result = -2;
    DWORD error = 0;
    static VOID CALLBACK Run(LPCSTR, SOCKET, LPVOID p)
    {
        Nested *n = static_cast<Nested *>(p);
        if (n->calls++)
            return;
        InetSetLastError(0);
        switch (n->action) {
        case ABORT_SAME: n->result = InetAbortConnection(n->same); break;
        case DISCONNECT_SAME: n->result = InetDisconnect(n->same); break;
        case ABORT_OTHER: n->result = InetAbortConnection(n->other); break;
        case UNINITIALIZE:
            InetUninitialize();
            n->result = 0;
            break;
        }
        n->error = InetGetLastError();
    }
};

TEST_F(CloseInsideClose, EverySocketIsClosedOnceWhateverTheWaitDoes)
{
    TestCertificates *set = TestCertificates::Get();
    unsigned short port = set->StartStallingServer("localhost");
    ASSERT_NE(0, port);
    struct Case {
        const char *what;
        NestedAction action;
        INT result;  // of the nested call
        DWORD error; // it records
    } cases[] = {
        {"abort of the handle being closed", ABORT_SAME, INET_ERROR, LN_ERROR_INVALID_HANDLE},
        {"close of the handle being closed", DISCONNECT_SAME, INET_ERROR, LN_ERROR_INVALID_HANDLE},
        {"abort of another handle", ABORT_OTHER, 0, 0},
        {"InetUninitialize", UNINITIALIZE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
        Nested n;
        n.action = c.action;
        n.other = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, n.other);
        n.same = ConnectSecure(port, 1);
        ASSERT_NE(INVALID_SOCKET, n.same) << std::hex << InetGetLastError();
        // The peer reads nothing: once the buffers are full the close-notify has to wait for
        // room, and the blocking hook runs the nested call there.
        std::string block(16384, 'x');
        for (int i = 0; i < 1000 && InetWrite(n.same, block.data(), 16384) > 0; i++) {
        }
        // Small records fill what the large ones left (the close-notify is small).
        for (int i = 0; i < 100000 && InetWrite(n.same, "x", 1) > 0; i++) {
        }
        LONG open = provider.OpenSockets();
        provider.Reset();
        // A socket may take a small send although select no longer calls it writable: the
        // close-notify's send is told the buffer is full, and its wait for room then waits.
        provider.WouldBlockNext("send");
        provider.SetWaitCallback(Nested::Run, &n);
        EXPECT_EQ(0, InetDisconnect(n.same));
        provider.SetWaitCallback(nullptr, nullptr);
        EXPECT_EQ(1, n.calls) << "the close-notify did not wait: sends "
                              << provider.CallCount("send") << " selects "
                              << provider.CallCount("select") << " waits " << provider.Waits();
        EXPECT_EQ(c.result, n.result);
        EXPECT_EQ(c.error, n.error) << std::hex << n.error;
        EXPECT_EQ(INET_ERROR, InetDisconnect(n.same));
        EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
        InetDisconnect(n.other);
        EXPECT_EQ(2, provider.CallCount("closesocket")) << "one close for each of the two sockets";
        EXPECT_EQ(open - 2, provider.OpenSockets());
        closesocket(peer);
        closesocket(listener);
        if (c.action == UNINITIALIZE)
            ASSERT_TRUE(StartLibrary(TEST_PROVIDER_MODULE));
    }
    set->StopServer(port);
}

// ---- A peer that stops reading -------------------------------------------------------------

struct StalledPeer : LibraryTest {
    void SetUp() override
    {
        ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
        LibraryTest::SetUp();
    }
};

// Another thread's calls, each timed, until told to stop: the longest one.
struct Prober {
    volatile LONG stop = 0;
    double longestMs = 0;
    int calls = 0;
    static DWORD WINAPI Run(LPVOID p)
    {
        Prober *me = static_cast<Prober *>(p);
        if (!InetInitialize(nullptr, nullptr))
            return 1;
        SOCKET own = InetListen(INET_ADDRESS_LOOPBACK, 0);
        while (!InterlockedCompareExchange(&me->stop, 0, 0) && me->calls < 100000) {
            LARGE_INTEGER start = Now();
            InetIsConnected(own);
            double ms = ElapsedMs(start);
            if (ms > me->longestMs)
                me->longestMs = ms;
            me->calls++;
            Sleep(5);
        }
        InetDisconnect(own);
        InetUninitialize();
        return 0;
    }
};

TEST_F(StalledPeer, TheCloseKeepsTheTimeoutAndOtherThreadsRunOn)
{
    TestCertificates *set = TestCertificates::Get();
    unsigned short port = set->StartStallingServer("localhost");
    ASSERT_NE(0, port);
    const UINT timeout = 2;
    SOCKET h = ConnectSecure(port, timeout);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    // Fill what the peer will never read: writes fail once the buffers are full.
    std::string block(16384, 'x');
    int writes = 0;
    while (writes < 10000 && InetWrite(h, block.data(), static_cast<INT>(block.size())) > 0)
        writes++;
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());

    Prober prober;
    HANDLE thread = CreateThread(nullptr, 0, Prober::Run, &prober, 0, nullptr);
    Sleep(100);
    LARGE_INTEGER start = Now();
    EXPECT_EQ(0, InetDisconnect(h));
    double closeMs = ElapsedMs(start);
    Sleep(100);
    InterlockedExchange(&prober.stop, 1);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    set->StopServer(port);
    EXPECT_LT(closeMs, 1000.0 * (timeout + 2)) << "the close-notify waited past the timeout";
    EXPECT_GT(prober.calls, 0);
    EXPECT_LT(prober.longestMs, 1000.0) << "another thread's call waited for the close";
}

// ---- Handle numbers reused ---------------------------------------------------------------

struct ReusedNumbers : ProviderTest {};

// Inside A's read wait the library is shut down and started again, and listeners are made
// (a call that does not wait, as the blocking hook allows) until one, B, gets A's number;
// a caller then connects to B. A's read must end with A gone, without touching B, whose
// pending connection is still there for B's own accept.
struct Replace {
    SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET, caller = INVALID_SOCKET;
    std::vector<SOCKET> others; // listeners that got other numbers
    std::string numbers;        // those numbers
    int calls = 0;
    static VOID CALLBACK Run(LPCSTR, SOCKET, LPVOID p)
    {
        Replace *r = static_cast<Replace *>(p);
        if (r->calls++)
            return;
        InetUninitialize();
        if (!InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr))
            return;
        for (int tries = 0; tries < 20 && r->b != r->a; tries++) {
            SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
            if (h == r->a) {
                r->b = h;
            } else {
                r->others.push_back(h);
                r->numbers += std::to_string(h) + " ";
            }
        }
        if (r->b != r->a)
            return;
        // Straight through WS2_32, not the provider: a non-blocking connect does not wait.
        r->caller = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ioctlsocket(r->caller, FIONBIO, &on);
        sockaddr_in to = LoopbackAddress(LocalPortOf(r->b));
        connect(r->caller, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
};

TEST_F(ReusedNumbers, AReadWhoseHandleWasReplacedDuringItsWaitLeavesTheNewOneAlone)
{
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    Replace r;
    r.a = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, r.a);
    ASSERT_EQ(0, InetSetTimeout(r.a, 5));
    provider.SetWaitCallback(Replace::Run, &r);
    char buf[32] = {};
    INT read = InetRead(r.a, buf, sizeof(buf));
    DWORD readError = InetGetLastError();
    provider.SetWaitCallback(nullptr, nullptr);
    for (SOCKET s : r.others)
        InetDisconnect(s);
    closesocket(peer);
    closesocket(listener);
    ASSERT_EQ(1, r.calls);
    if (r.b != r.a)
        GTEST_SKIP() << "the provider gave no new handle the old number " << r.a << ": "
                     << r.numbers;
    EXPECT_EQ(INET_ERROR, read);
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, readError) << std::hex << readError;
    EXPECT_TRUE(InetIsListening(r.b));
    SOCKET accepted = InetAccept(r.b, 5);
    EXPECT_NE(INVALID_SOCKET, accepted)
        << "B's pending connection is gone: " << std::hex << InetGetLastError();
    InetDisconnect(accepted);
    InetDisconnect(r.b);
    closesocket(r.caller);
}

// A's disconnect notification is still queued when A is closed and B, made on the same
// window, takes its number: B hears its own connect first and no disconnect at all.
TEST(ReusedNumbersEvents, AQueuedNotificationOfAClosedHandleIsNotDeliveredToItsSuccessor)
{
    ASSERT_TRUE(StartLibrary());
    EventRecorder events;
    ASSERT_NE(nullptr, events.hWnd);
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    ASSERT_NE(INVALID_SOCKET, listener);
    SOCKET a = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, events.hWnd,
                                 events.eventMessage);
    ASSERT_NE(INVALID_SOCKET, a) << std::hex << InetGetLastError();
    SOCKET peerA = RawAccept(listener, 5000);
    ASSERT_TRUE(events.PumpUntilCount(a, INET_EVENT_CONNECT, 1));
    SOCKET b = INVALID_SOCKET, peerB = INVALID_SOCKET;
    for (int tries = 0; tries < 20 && b != a; tries++) {
        // A's peer closes; its notification is posted while nothing pumps.
        closesocket(peerA);
        peerA = INVALID_SOCKET;
        Sleep(200);
        ASSERT_EQ(0, InetDisconnect(a));
        events.messages.clear();
        b = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, events.hWnd,
                              events.eventMessage);
        ASSERT_NE(INVALID_SOCKET, b);
        peerB = RawAccept(listener, 5000);
        if (b != a) {
            // Try again with B as the handle whose notification waits.
            ASSERT_TRUE(events.PumpUntilCount(b, INET_EVENT_CONNECT, 1));
            a = b;
            peerA = peerB;
            b = INVALID_SOCKET;
        }
    }
    if (b == INVALID_SOCKET) {
        InetDisconnect(a);
        closesocket(peerA);
        closesocket(listener);
        StopLibrary();
        GTEST_SKIP() << "the provider never gave the new connection the old number";
    }
    EXPECT_TRUE(events.PumpUntilCount(b, INET_EVENT_CONNECT, 1));
    PumpFor(300);
    std::vector<UINT> seen = events.Events(b);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(static_cast<UINT>(INET_EVENT_CONNECT), seen[0]) << "B's first event";
    EXPECT_EQ(0u, events.Count(b, INET_EVENT_DISCONNECT)) << "A's disconnect reached B";
    InetDisconnect(b);
    closesocket(peerB);
    closesocket(listener);
    StopLibrary();
}

} // namespace

namespace {

// ---- Threads at work while the library is shut down and started again -------------------

// Eight threads connect, echo and close in a loop, each starting and stopping the library
// around its work, while the main thread stops and starts it too: whenever every count is
// down at once the library releases every handle of every thread under their calls. Every
// call must return (an error is allowed for a handle that went that way) and every thread
// must end.
struct Worker {
    unsigned short port;
    LONG rounds = 0, exchanged = 0;
    volatile LONG *stop;
    static DWORD WINAPI Run(LPVOID p)
    {
        Worker *w = static_cast<Worker *>(p);
        while (!InterlockedCompareExchange(w->stop, 0, 0) && w->rounds < 100000) {
            w->rounds++;
            if (!InetInitialize(nullptr, nullptr))
                continue;
            SOCKET h = InetConnectA("127.0.0.1", w->port, INET_PROTOCOL_TCP, 5);
            if (h != INVALID_SOCKET) {
                InetSetTimeout(h, 2);
                char buf[16];
                if (InetWrite(h, "0123456789abcdef", 16) == 16 && InetRead(h, buf, 16) > 0)
                    w->exchanged++;
                InetDisconnect(h);
            }
            InetUninitialize();
        }
        return 0;
    }
};

TEST(LibraryRestart, ThreadsAtWorkWhileTheLibraryRestartsAllEnd)
{
    LinuxPeers peers;
    ASSERT_TRUE(peers.Start());
    ASSERT_TRUE(StartLibrary());
    volatile LONG stop = 0;
    Worker workers[8];
    HANDLE threads[8];
    for (int i = 0; i < 8; i++) {
        workers[i].port = peers.echo;
        workers[i].stop = &stop;
        threads[i] = CreateThread(nullptr, 0, Worker::Run, &workers[i], 0, nullptr);
    }
    LARGE_INTEGER start = Now();
    for (int i = 0; i < 100000 && ElapsedMs(start) < 3000; i++) {
        InetUninitialize();
        Sleep(i % 3);
        ASSERT_TRUE(InetInitialize(nullptr, nullptr));
    }
    InterlockedExchange(&stop, 1);
    DWORD waited = WaitForMultipleObjects(8, threads, TRUE, 60000);
    LONG exchanged = 0;
    for (const Worker &w : workers)
        exchanged += w.exchanged;
    if (waited == WAIT_TIMEOUT) {
        ADD_FAILURE() << "a thread did not end within 60 s after " << exchanged << " exchanges";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3); // its stuck threads would hold the test
    }
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_GT(exchanged, 0);
    StopLibrary();
}

} // namespace
