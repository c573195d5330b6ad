// Listening and accepting from the inside: the records of listeners and accepted handles,
// the pending caller noted by RecordPendingCaller, failures that must leave nothing behind,
// and the ends of a wait (cancel, abort, a call from inside the wait) over the test
// provider with the 1.1 blocking model.
#include "provider_fixture.h"
#include "connect/connect.h"
#include "secure/secure.h"

namespace {

const DWORD kLoopback = INET_ADDRESS_LOOPBACK;

// With no array to fill, the call gives just the count. The tests take it before and after a
// failing call to see that no handle stayed behind.
INT HandleCount()
{
    return EnumThreadSockets(nullptr, 0, FALSE);
}

struct ListenRecords : LibraryTest {
    std::vector<SOCKET> raw;
    void TearDown() override
    {
        // First, so that a test that stopped early cannot leave the fault on for the clean-up
        // below or for the next test.
        SetAllocationFault(0);
        for (SOCKET s : raw)
            closesocket(s);
        LibraryTest::TearDown();
    }
    SOCKET Client(unsigned short port)
    {
        SOCKET s = RawConnect(port);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed connect
        // is stored too; closing INVALID_SOCKET merely fails.
        EXPECT_NE(INVALID_SOCKET, s);
        raw.push_back(s);
        return s;
    }
};

TEST_F(ListenRecords, ListenerRecordHoldsWhatWasAskedFor)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_LISTENING));
    EXPECT_EQ(INET_STATUS_LISTEN, r->wait.status);
    EXPECT_EQ(kLoopback, r->localAddress);
    EXPECT_EQ(0, r->localPort) << "a bind to port 0 does not refresh the stored port";
    EXPECT_EQ(static_cast<DWORD>(INET_OPTION_REUSEADDR), r->options);
    // INADDR_NONE, not 0, stands for "no caller noted".
    EXPECT_EQ(INADDR_NONE, r->pendingAddress);
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_CONNECTED));
    EXPECT_EQ(nullptr, r->events.notifyWindow);

    // The options given replace the default: InetListen above set INET_OPTION_REUSEADDR, while
    // here the record holds INET_OPTION_NODELAY alone. A port asked for by number is stored at
    // once, in network order.
    SOCKET fixed = InetListenExA(kLoopback, LocalPortOf(h) + 1u, 0, INET_OPTION_NODELAY);
    if (fixed != INVALID_SOCKET) { // the next port may be someone else's
        SocketRecord *f = FindSocketRecord(fixed, TRUE);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(SockHtons(static_cast<u_short>(LocalPortOf(h) + 1u)), f->localPort);
        EXPECT_EQ(static_cast<DWORD>(INET_OPTION_NODELAY), f->options);
    }
}

TEST_F(ListenRecords, AcceptedRecordIsTheServerSide)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = Client(LocalPortOf(h));
    const DWORD options = INET_OPTION_NODELAY | INET_OPTION_KEEPALIVE;
    SOCKET a = InetAcceptExA(h, 0, options, nullptr);
    ASSERT_NE(INVALID_SOCKET, a);
    SocketRecord *r = FindSocketRecord(a, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(a, r->socket);
    EXPECT_EQ(GetCurrentThreadId(), r->ownerThread);
    EXPECT_EQ(SOCK_STREAM, r->socketType);
    EXPECT_EQ(IPPROTO_TCP, r->protocol);
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_CONNECTED));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_OUTBOUND));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_LISTENING));
    EXPECT_EQ(INET_STATUS_IDLE, r->wait.status);
    EXPECT_EQ(0u, r->timeout) << "0 stays 0";
    EXPECT_EQ(options, r->options);
    EXPECT_EQ(INADDR_NONE, r->pendingAddress);
    DWORD localAddress = 0;
    UINT localPort = 0;
    EXPECT_EQ(0, InetGetLocalAddress(a, &localAddress, &localPort));
    EXPECT_EQ(kLoopback, localAddress);
    EXPECT_EQ(LocalPortOf(h), localPort);
    EXPECT_EQ(kLoopback, r->remoteAddress);
    EXPECT_EQ(SockHtons(LocalPortOf(client)), r->remotePort);
    EXPECT_EQ(nullptr, r->secure) << "secured only when the accept asks for it";
    EXPECT_EQ(nullptr, r->events.notifyWindow);
}

TEST_F(ListenRecords, RecordPendingCallerNotesTheCallerAndDefers)
{
    SocketRecord record = {};
    sockaddr_in caller = {};
    caller.sin_family = AF_INET;
    caller.sin_port = SockHtons(4321);
    caller.sin_addr.s_addr = kLoopback;
    sockaddr_in sixCaller[2] = {}; // room for an IPv6 socket address
    sixCaller[0].sin_family = AF_INET6;
    WSABUF whole = {sizeof(caller), reinterpret_cast<char *>(&caller)};
    // Points at the same good address, so its length alone makes it unusable.
    WSABUF shortBuffer = {4, reinterpret_cast<char *>(&caller)};
    WSABUF noBuffer = {0, nullptr};
    // 28 is the size of an IPv6 socket address, and the two sockaddr_in give 32 bytes. The buffer
    // is long enough, so it is the family that must turn it away.
    WSABUF notIpv4 = {28, reinterpret_cast<char *>(sixCaller)};
    struct Case {
        const char *name;
        WSABUF *callerId;
        bool withRecord;
        DWORD address;
        WORD port;
        bool rearmed;
    } cases[] = {
        {"whole address", &whole, true, kLoopback, SockHtons(4321), true},
        {"too short", &shortBuffer, true, INADDR_NONE, 0, true},
        {"no buffer", &noBuffer, true, INADDR_NONE, 0, true},
        {"not IPv4", &notIpv4, true, INADDR_NONE, 0, true},
        {"no caller id", nullptr, true, 0x01020304, 77, false},
        {"no record", &whole, false, 0x01020304, 77, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Marks that no case stores, so a field left alone can be told from one that was reset.
        // With a record but no readable address the fields become INADDR_NONE and 0; without a
        // caller id or a record the marks stay.
        record.pendingAddress = 0x01020304;
        record.pendingPort = 77;
        // Both bits are set, to show that only INET_EVENT_ACCEPT is cleared.
        record.events.deliveredOnce = INET_EVENT_ACCEPT | INET_EVENT_CONNECT;
        int result =
            RecordPendingCaller(c.callerId, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                c.withRecord ? reinterpret_cast<DWORD_PTR>(&record) : 0);
        EXPECT_EQ(CF_DEFER, result);
        EXPECT_EQ(c.address, record.pendingAddress);
        EXPECT_EQ(c.port, record.pendingPort);
        EXPECT_EQ(c.rearmed ? static_cast<DWORD>(INET_EVENT_CONNECT)
                            : static_cast<DWORD>(INET_EVENT_ACCEPT | INET_EVENT_CONNECT),
                  record.events.deliveredOnce);
    }
}

// A synchronous listener whose queue was looked at: the caller is noted but not taken, and
// the next accept or reject takes exactly that caller (Wine's provider keeps a deferred
// connection where select no longer sees it).
TEST_F(ListenRecords, NotedCallerOfASynchronousListenerIsTakenNext)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "reject" : "accept");
        SOCKET client = Client(LocalPortOf(h));
        // Gives the connection time to reach the listener before its queue is looked at.
        Sleep(50);
        // The condition function returns CF_DEFER, so the call fails with INVALID_SOCKET but
        // leaves the connection pending. It is given the listener's record as its data and notes
        // the caller there.
        EXPECT_EQ(INVALID_SOCKET, SockWsaAccept(h, nullptr, nullptr, RecordPendingCaller,
                                                reinterpret_cast<DWORD_PTR>(r)));
        EXPECT_EQ(kLoopback, r->pendingAddress);
        EXPECT_EQ(SockHtons(LocalPortOf(client)), r->pendingPort);
        if (reject) {
            EXPECT_TRUE(InetReject(h));
            char buf[4];
            EXPECT_GE(0, RawRecvAll(client, buf, sizeof(buf), 3000));
            // With nobody left in the queue, reject fails with LN_ERROR_OPERATION_WOULD_BLOCK
            // instead of waiting for a caller.
            EXPECT_FALSE(InetReject(h));
            EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
        } else {
            SOCKET a = InetAccept(h, 2);
            ASSERT_NE(INVALID_SOCKET, a) << std::hex << InetGetLastError();
            EXPECT_EQ(LocalPortOf(client), PeerPortOf(a));
        }
        EXPECT_EQ(INADDR_NONE, r->pendingAddress) << "forgotten after every accept or reject";
        EXPECT_EQ(0, r->pendingPort);
    }
}

TEST_F(ListenRecords, AcceptNotificationNotesThePendingCaller)
{
    EventRecorder events(WM_USER + 3);
    HWND window = events.hWnd;
    ASSERT_NE(nullptr, window);
    SOCKET h = InetAsyncListen(kLoopback, 0, window, events.eventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(window, r->events.notifyWindow);

    SOCKET client = Client(LocalPortOf(h));
    ASSERT_TRUE(
        PumpUntil([&] { return (r->events.deliveredOnce & INET_EVENT_ACCEPT) != 0; }, 5000));
    EXPECT_EQ(INADDR_NONE, r->pendingAddress) << "looked at only when asked";
    DWORD address = 0;
    UINT port = 0;
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(kLoopback, address);
    EXPECT_EQ(LocalPortOf(client), port);
    EXPECT_EQ(kLoopback, r->pendingAddress);
    EXPECT_EQ(SockHtons(LocalPortOf(client)), r->pendingPort);
    EXPECT_TRUE(r->events.deliveredOnce & INET_EVENT_ACCEPT) << "the caller is not announced again";
    PumpFor(200);
    EXPECT_EQ(1u, events.Count(h, INET_EVENT_ACCEPT));

    SOCKET a = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, a) << std::hex << InetGetLastError();
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(a));
    EXPECT_EQ(INADDR_NONE, r->pendingAddress);
    EXPECT_FALSE(r->events.deliveredOnce & INET_EVENT_ACCEPT) << "re-armed for the next caller";
    // The accepted socket does not keep the listener's notification: it is blocking, so
    // the provider's own receive waits for a byte sent a little later.
    SocketRecord *ar = FindSocketRecord(a, TRUE);
    ASSERT_NE(nullptr, ar);
    EXPECT_EQ(nullptr, ar->events.notifyWindow);
    struct Later {
        static DWORD WINAPI Send(LPVOID p)
        {
            Sleep(200);
            return send(*static_cast<SOCKET *>(p), "x", 1, 0) == 1 ? 0 : 1;
        }
    };
    HANDLE sender = CreateThread(nullptr, 0, Later::Send, &client, 0, nullptr);
    ASSERT_NE(nullptr, sender);
    char c = 0;
    EXPECT_EQ(1, SockRecv(a, &c, 1, 0)) << "error " << SockGetLastError();
    EXPECT_EQ('x', c);
    WaitForSingleObject(sender, 5000);
    CloseHandle(sender);
    InetUninitialize();
}

TEST_F(ListenRecords, FailedListensLeaveNoHandle)
{
    INT before = HandleCount();
    SOCKET taken = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, taken);
    unsigned short port = LocalPortOf(taken);
    // `taken` is a live handle itself, so the count expected at the end is one higher.
    before++;

    // Each refusal with its own error.
    const struct {
        const char *what;
        // Lambdas without captures convert to this pointer; the port in use is passed in because
        // they cannot capture it.
        SOCKET (*listen)(unsigned short takenPort);
        DWORD error;
    } refusals[] = {
        {"no address", [](unsigned short) { return InetListen(INET_ADDRESS_NONE, 80); },
         LN_ERROR_INVALID_HOSTADDRESS},
        {"port beyond 16 bits", [](unsigned short) { return InetListen(INET_ADDRESS_ANY, 65536); },
         LN_ERROR_INVALID_SERVICE_PORT},
        {"port taken", [](unsigned short taken) { return InetListenExA(kLoopback, taken, 0, 0); },
         LN_ERROR_ADDRESS_IN_USE},
        {"not a window",
         [](unsigned short) {
             return InetAsyncListen(kLoopback, 0, reinterpret_cast<HWND>(0x4321), WM_USER);
         },
         LN_ERROR_INVALID_PARAMETER},
        // An address this host does not have cannot be bound.
        {"address not here",
         [](unsigned short) { return InetListen(0x010200C0 /* 192.0.2.1 */, 0); },
         LN_ERROR_ADDRESS_UNAVAILABLE},
    };
    for (const auto &c : refusals) {
        // Cleared so that an error left by the previous row cannot pass for this one's.
        InetSetLastError(0);
        EXPECT_EQ(INVALID_SOCKET, c.listen(port)) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
    }
    EXPECT_EQ(before, HandleCount());
}

TEST_F(ListenRecords, NoMemoryForTheAcceptedRecordClosesTheConnection)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = Client(LocalPortOf(h));
    INT before = HandleCount();
    // Set only now, when the client is connected and the handles are counted, so that the failure
    // falls inside InetAccept. By then the connection has been taken and no record can hold it, so
    // it has to be closed.
    SetAllocationFault(1);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 5));
    SetAllocationFault(0);
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(before, HandleCount());
    char buf[4];
    EXPECT_GE(0, RawRecvAll(client, buf, sizeof(buf), 3000)) << "the caller's connection ended";
    // The listener goes on.
    SOCKET next = Client(LocalPortOf(h));
    // The first client is gone from the queue, so this accept gets the second.
    SOCKET a = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, a);
    EXPECT_EQ(LocalPortOf(next), PeerPortOf(a));
}

TEST_F(ListenRecords, AbortedFlagFoundAfterTheWaitEndsTheListener)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    // The waiting client lets the accept's wait end by itself, so that the flag found afterwards
    // decides the result, and not the time limit.
    SOCKET client = Client(LocalPortOf(h));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    SetRecordFlagTo(r, RECORD_ABORTED, 1); // as an abort made during the wait leaves it
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 5));
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, InetGetLastError());
    EXPECT_EQ(nullptr, FindSocketRecord(h, FALSE)) << "the listener was aborted";
    (void)client;
}

TEST_F(ListenRecords, CancelRequestedBeforeTheWaitEndsIt)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = Client(LocalPortOf(h));
    // There is no blocking call yet: the request succeeds and stays in the record as
    // RECORD_CANCEL_REQUESTED until the next wait takes it. That accept fails even though a caller
    // is queued.
    ASSERT_EQ(0, InetCancelBlockingCall(h));
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 5));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_CANCEL_REQUESTED));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_BLOCKING));
    // Only that one wait: the caller is still queued for the next accept.
    SOCKET a = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, a);
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(a));
}

// ---- Over the provider with the 1.1 blocking model ---------------------------------------

// Work for a message that the blocking hook dispatches during an accept's wait.
struct DuringWait {
    void (*run)(DuringWait *) = nullptr;
    SOCKET listener = INVALID_SOCKET, other = INVALID_SOCKET;
    // Neither 0 nor the -1 of INVALID_SOCKET, so an action that did not run shows up. `rejected`
    // starts as TRUE for the same reason.
    int result = -2;
    DWORD error = 0;
    BOOL rejected = TRUE;
    DWORD rejectError = 0;
    int runs = 0;
};

// Run by the action window: counts the run, then does the work.
void RunDuringWait(void *p)
{
    DuringWait *w = static_cast<DuringWait *>(p);
    w->runs++;
    w->run(w);
}

struct BlockingListen : ProviderTest {
    ActionWindow window; // made with the fixture, destroyed after TearDown
    void SetUp() override
    {
        ProviderTest::SetUp();
        ASSERT_NE(nullptr, window.hWnd);
    }
    // Runs the action from a message that the blocking hook dispatches during the wait.
    void Post(DuringWait *w) { ASSERT_TRUE(window.Post(RunDuringWait, w)); }
};

TEST_F(BlockingListen, CancelDuringTheWaitKeepsTheListener)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    DuringWait w;
    w.listener = h;
    w.run = [](DuringWait *w) { w->result = InetCancelBlockingCall(w->listener); };
    // Posted before the accept starts: the message stays queued until the blocking hook dispatches
    // it, so the action runs inside the wait. It gets a pointer to the local w, which must live
    // until then.
    Post(&w);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 30));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_EQ(1, w.runs);
    EXPECT_EQ(0, w.result);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_BLOCKING));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_CANCEL_REQUESTED));
    // A fresh listener has INET_STATUS_LISTEN; after a cancelled wait the status is idle, though
    // the record is still there.
    EXPECT_EQ(INET_STATUS_IDLE, r->wait.status);
}

TEST_F(BlockingListen, AbortDuringTheWaitEndsTheListener)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    DuringWait w;
    w.listener = h;
    w.run = [](DuringWait *w) {
        // The accept further up the stack still uses the record, so the abort must not remove it
        // here. The record is gone once InetAccept has returned.
        w->result = InetAbortConnection(w->listener);
        // Still there while the wait unwinds.
        w->error = FindSocketRecord(w->listener, TRUE) ? 0 : InetGetLastError();
    };
    Post(&w);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 30));
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, InetGetLastError());
    EXPECT_EQ(0, w.result);
    EXPECT_EQ(0u, w.error);
    EXPECT_EQ(nullptr, FindSocketRecord(h, FALSE));
}

TEST_F(BlockingListen, AcceptOrRejectFromInsideAWaitIsRefused)
{
    SOCKET h = InetListen(kLoopback, 0);
    SOCKET other = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_NE(INVALID_SOCKET, other);
    // With a caller queued on `other`, the accept and the reject inside the wait would have
    // something to take, so their failure shows the refusal itself and not an empty queue.
    SOCKET client = RawConnect(LocalPortOf(other));
    ASSERT_NE(INVALID_SOCKET, client);
    DuringWait w;
    w.listener = h;
    w.other = other;
    w.run = [](DuringWait *w) {
        // The SOCKET is narrowed to int: INVALID_SOCKET becomes -1, matched by the same cast in
        // the check below.
        w->result = static_cast<int>(InetAccept(w->other, 5));
        w->error = InetGetLastError();
        w->rejected = InetReject(w->other);
        w->rejectError = InetGetLastError();
        // Ends the outer wait; without it InetAccept(h, 30) would run on to its time limit.
        InetCancelBlockingCall(w->listener);
    };
    Post(&w);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 30));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_EQ(static_cast<int>(INVALID_SOCKET), w.result);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, w.error);
    EXPECT_FALSE(w.rejected);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, w.rejectError);
    // Out of the wait, the caller on the other listener is still there.
    SOCKET a = InetAccept(other, 5);
    ASSERT_NE(INVALID_SOCKET, a);
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(a));
    // BlockingListen, unlike ListenRecords, keeps no list of raw sockets, so the test closes its
    // own.
    closesocket(client);
}

TEST_F(BlockingListen, ProviderCancelWithoutTheFlagReadsAsCancelled)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    DuringWait w;
    // INVALID_SOCKET names no listener, so the record of h does not get RECORD_CANCEL_REQUESTED.
    // The accept learns of the cancel from the provider's WSAEINTR alone and must give the same
    // error as for a flagged one.
    w.run = [](DuringWait *w) { w->result = InetCancelBlockingCall(INVALID_SOCKET); };
    Post(&w);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 30));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError()) << "WSAEINTR from the provider";
    EXPECT_EQ(0, w.result);
    // The listener outlives this kind of cancel too, with its blocking mark cleared.
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_BLOCKING));
}

} // namespace
