// Client connections and connection control seen from the handle table: what a connect
// stores in the record, that failed connects leave no handle, the flags and status around
// the connect wait, and the bookkeeping of options, shutdown, cancel and abort.
#include "library_fixture.h"
#include "connect/connect.h"
#include "transfer/transfer.h"
#include "full_listener.h"
#include <string.h>
#include <string>

namespace {

// Makes real loopback TCP and UDP connects through the public calls, then looks up the
// SocketRecord behind the returned handle and compares its fields and flags with what was asked
// for. The fixture opens a raw listener before the test body, ConnectTcp aims at its port, and
// Handles counts the records still in the table, which shows that a failed connect leaves nothing
// behind. WaitWatch adds a second thread for the state that exists while the owner is still inside
// its connect. A handle that a test obtains has to be gone again, by release or abort, before the
// test ends.
struct ConnectRecord : LibraryTest {
    SOCKET listener = INVALID_SOCKET;
    unsigned short port = 0;
    void SetUp() override
    {
        LibraryTest::SetUp();
        listener = RawListen(&port);
    }
    void TearDown() override
    {
        // Teardown mirrors SetUp: the listener opened after the base fixture is closed before it,
        // so its whole life lies inside the base setup.
        closesocket(listener);
        LibraryTest::TearDown();
    }
    SOCKET ConnectTcp(DWORD options = 0, UINT timeout = 5)
    {
        // The two zeros are the local address and port, left open here; the address-in-use case
        // below fills them in to force a clash.
        return InetConnectExA("127.0.0.1", port, INET_PROTOCOL_TCP, timeout, options, 0, 0,
                              nullptr);
    }
};

// With no buffer and a size of zero the call gives just the count. FALSE is also what WaitWatch
// passes to find a handle opened by another thread, so the count is not limited to the caller's
// own handles.
INT Handles()
{
    return EnumThreadSockets(nullptr, 0, FALSE);
}

// Asks the provider directly, past the record, so a test can tell an option that was applied from
// one that was merely stored. The answer is folded to 0 or 1, and a failed query gives -1, which
// matches neither expectation.
int ProviderOption(SOCKET s, int level, int name)
{
    int value = 0, length = sizeof(value);
    if (g_socketApi.getsockopt(s, level, name, reinterpret_cast<char *>(&value), &length) != 0)
        return -1;
    return value != 0;
}

TEST_F(ConnectRecord, TcpRecordHoldsWhatTheConnectStored)
{
    const DWORD options = INET_OPTION_KEEPALIVE | INET_OPTION_REUSEADDR | 0x4000;
    SOCKET h = ConnectTcp(options, 2000);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), r->remoteAddress);
    EXPECT_EQ(htons(port), r->remotePort);
    EXPECT_EQ(options, r->options) << "every bit is stored, applied or not";
    // 2000 went in and 2 is kept, a division by 1000, so the field cannot be compared with the
    // caller's number as given.
    EXPECT_EQ(2u, r->timeout);
    EXPECT_STREQ("127.0.0.1", r->remoteHost);
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_OUTBOUND));
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_CONNECTED));
    // The blocking flag and the connect status belong to the wait. Once the connect has returned,
    // the flag must be clear and the status idle again, or later calls would find the handle busy.
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_BLOCKING));
    EXPECT_EQ(INET_STATUS_IDLE, r->wait.status);
    EXPECT_EQ(IPPROTO_TCP, r->protocol);

    // The local name is the provider's, asked when it is asked for.
    sockaddr_in local = {};
    int length = sizeof(local);
    ASSERT_EQ(0, g_socketApi.getsockname(h, reinterpret_cast<sockaddr *>(&local), &length));
    DWORD localAddress = 0;
    UINT localPort = 0;
    EXPECT_EQ(0, InetGetLocalAddress(h, &localAddress, &localPort));
    EXPECT_EQ(local.sin_addr.s_addr, localAddress);
    // The two results differ in byte order: the address comes back in network order, as the
    // provider holds it, but the port in host order, hence ntohs on this side alone.
    EXPECT_EQ(ntohs(local.sin_port), localPort);
    EXPECT_NE(0u, localPort);

    EXPECT_EQ(1, ProviderOption(h, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(0, ProviderOption(h, SOL_SOCKET, SO_REUSEADDR)) << "stored but not applied";
    ReleaseSocketRecord(h);
}

TEST_F(ConnectRecord, LongHostTextIsCutWhenStored)
{
    // The dotted parser stops at white space, so this long text is still 127.0.0.1.
    std::string host = "127.0.0.1 " + std::string(200, 'x');
    SOCKET h = InetConnectA(host.c_str(), port, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    // The text has 10 + 200 = 210 characters; 127 are kept and the terminator follows, so what
    // remains is the address, the space and 117 of the x's.
    EXPECT_EQ(127u, strlen(r->remoteHost));
    EXPECT_EQ(host.substr(0, 127), r->remoteHost);
    ReleaseSocketRecord(h);
}

TEST_F(ConnectRecord, DatagramRecordsKeepTheirDefaultDestination)
{
    // All ones and all zeros read the same in either byte order, so just the loopback row needs
    // htonl. Port 0 is accepted as a destination here.
    struct {
        const char *host;
        UINT port;
        DWORD address;
    } cases[] = {{"255.255.255.255", 9, 0xFFFFFFFF},
                 {"0.0.0.0", 9, 0},
                 {"127.0.0.1", 0, htonl(INADDR_LOOPBACK)}};
    for (auto &c : cases) {
        SOCKET h = InetConnectA(c.host, c.port, INET_PROTOCOL_UDP, 0);
        ASSERT_NE(INVALID_SOCKET, h) << c.host;
        SocketRecord *r = FindSocketRecord(h, TRUE);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.address, r->remoteAddress) << c.host;
        EXPECT_EQ(htons(static_cast<u_short>(c.port)), r->remotePort) << c.host;
        EXPECT_EQ(0, HasRecordFlag(r, RECORD_OUTBOUND)) << "the peer is never contacted";
        EXPECT_EQ(1, HasRecordFlag(r, RECORD_CONNECTED));
        UINT localPort = 0;
        EXPECT_EQ(0, InetGetLocalAddress(h, nullptr, &localPort));
        EXPECT_NE(0u, localPort) << "bound to an ephemeral port";
        EXPECT_EQ(0u, r->timeout);
        ReleaseSocketRecord(h);
    }
}

TEST_F(ConnectRecord, FailedConnectsLeaveNoHandle)
{
    unsigned short busy = 0;
    SOCKET busyListener = RawListen(&busy);
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer;
    // the ports they need therefore arrive as arguments.
    struct {
        const char *what;
        SOCKET (*connect)(unsigned short port, unsigned short busy);
        DWORD error;
    } cases[] = {
        {"refused",
         [](unsigned short, unsigned short) {
             // Protocol 0 gets as far as a TCP connect, since it is refused by the peer, while the
             // 5 in the last row is turned down as a protocol.
             return InetConnectA("127.0.0.1", ClosedTcpPort(), 0, 5);
         },
         LN_ERROR_CONNECTION_REFUSED},
        {"local address in use",
         [](unsigned short p, unsigned short b) {
             // The second listener already holds port b, so asking for it as the local port fails
             // before the peer matters.
             return InetConnectExA("127.0.0.1", p, 0, 5, 0, INET_ADDRESS_LOOPBACK, b, nullptr);
         },
         LN_ERROR_ADDRESS_IN_USE},
        {"secure, nobody answers the hello",
         [](unsigned short p, unsigned short) {
             // The raw listener lets the TCP connect complete from its backlog but sends nothing,
             // so it is the handshake that runs out. The timeout of 1 keeps the test short.
             return InetConnectExA("127.0.0.1", p, 0, 1, INET_OPTION_SECURE, 0, 0, nullptr);
         },
         LN_ERROR_OPERATION_TIMEOUT},
        {"protocol",
         [](unsigned short p, unsigned short) { return InetConnectA("127.0.0.1", p, 5, 5); },
         LN_ERROR_INVALID_PROTOCOL},
    };
    for (auto &c : cases) {
        EXPECT_EQ(INVALID_SOCKET, c.connect(port, busy)) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
        EXPECT_EQ(0, Handles()) << c.what;
    }
    closesocket(busyListener);

    SetAllocationFault(1);
    EXPECT_EQ(INVALID_SOCKET, ConnectTcp());
    // The fault is lifted before the checks, so that nothing after the connect runs under it.
    SetAllocationFault(0);
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(0, Handles());
}

// What another thread sees of a handle while its owner waits in the connect.
struct WaitWatch {
    SOCKET handle = INVALID_SOCKET;
    INT status = 0;
    BOOL blocking = FALSE;
    // Cancel starts as failed and disconnect as successful, the opposite of what the test expects,
    // so a thread that gave up early cannot pass for one that made the calls.
    INT cancel = INET_ERROR;
    LONG cancelRequested = 0;
    INT disconnect = 0;
    DWORD disconnectError = 0;

    static DWORD WINAPI Run(LPVOID p)
    {
        WaitWatch *w = static_cast<WaitWatch *>(p);
        // The elapsed time is an unsigned difference, which stays right even if the tick count
        // wraps during the loop.
        DWORD start = GetTickCount();
        while (GetTickCount() - start < 5000 && EnumThreadSockets(&w->handle, 1, FALSE) < 1)
            Sleep(5);
        if (w->handle == INVALID_SOCKET)
            return 1;
        // The record is in the table before the owner has reached its wait. The pause lets it get
        // there, and must stay well below the connect's 2 second timeout or the handle would be
        // gone.
        Sleep(100);
        w->status = InetGetStatus(w->handle);
        w->blocking = InetIsBlocking(w->handle);
        w->cancel = InetCancelBlockingCall(w->handle);
        // This thread does not own the handle, so the lookup passes FALSE where the tests on the
        // owning thread pass TRUE. A missing record gives -1, which is distinct from a clear flag.
        SocketRecord *r = FindSocketRecord(w->handle, FALSE);
        w->cancelRequested = r ? HasRecordFlag(r, RECORD_CANCEL_REQUESTED) : -1;
        w->disconnect = InetDisconnect(w->handle);
        w->disconnectError = InetGetLastError();
        return 0;
    }
};

TEST_F(ConnectRecord, WaitShowsTheConnectStatusAndACancelFromElsewhereOnlyMarksIt)
{
    FullListener full;
    ASSERT_TRUE(full.Open());
    WaitWatch watch;
    // The watcher has to start first, because the connect on the next line holds this thread until
    // it times out.
    HANDLE thread = CreateThread(nullptr, 0, WaitWatch::Run, &watch, 0, nullptr);
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", full.port, INET_PROTOCOL_TCP, 2));
    // The error is the timeout and not a cancellation, although the watcher asked for a cancel
    // about 100 ms into the wait.
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // The results are read after the thread has ended, so they need no lock. Ten seconds covers
    // the watcher's 5 second search and its pause.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    ASSERT_NE(INVALID_SOCKET, watch.handle);
    EXPECT_EQ(INET_STATUS_CONNECT, watch.status);
    EXPECT_TRUE(watch.blocking);
    EXPECT_EQ(0, watch.cancel);
    EXPECT_EQ(1, watch.cancelRequested);
    EXPECT_EQ(INET_ERROR, watch.disconnect);
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, watch.disconnectError);
    EXPECT_EQ(0, Handles());
}

TEST_F(ConnectRecord, ABlockingHandleCannotBeDisconnectedButCanBeAborted)
{
    SOCKET h = ConnectTcp();
    ASSERT_NE(INVALID_SOCKET, h);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    SetRecordFlagTo(r, RECORD_BLOCKING, 1); // as inside a wait of its own
    EXPECT_TRUE(InetIsBlocking(h));
    EXPECT_EQ(INET_ERROR, InetDisconnect(h));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    EXPECT_EQ(1, Handles());
    // The provider reports no blocking call, so nothing is found to be waiting...
    EXPECT_EQ(INVALID_SOCKET, InetGetBlockingSocket());
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    // ...so the wait belongs to another thread (as with INET_INIT_ANYTHREAD): an abort only
    // marks the handle, which that wait releases when it ends, instead of freeing the
    // record under it.
    EXPECT_EQ(0, InetAbortConnection(h));
    EXPECT_EQ(1, Handles());
    EXPECT_TRUE(HasRecordFlag(r, RECORD_ABORTED));
    SetRecordFlagTo(r, RECORD_BLOCKING, 0); // the wait has ended; an abort now releases at once
    // This abort frees the record, so r must not be read from here on; the handle count is what
    // remains to be checked.
    EXPECT_EQ(0, InetAbortConnection(h));
    EXPECT_EQ(0, Handles());
}

TEST_F(ConnectRecord, CancelOutsideAWaitOnlyRaisesTheFlag)
{
    SOCKET h = ConnectTcp();
    ASSERT_NE(INVALID_SOCKET, h);
    // The call succeeds with nothing waiting. The request stays in the record as a flag of its
    // own, apart from the aborted one, and the handle is kept.
    EXPECT_EQ(0, InetCancelBlockingCall(h));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_CANCEL_REQUESTED));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_ABORTED));
    EXPECT_EQ(1, Handles());
    ReleaseSocketRecord(h);
}

TEST_F(ConnectRecord, OptionsMirrorFollowsWhatTheProviderAccepted)
{
    SOCKET h = ConnectTcp();
    ASSERT_NE(INVALID_SOCKET, h);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_EQ(0, InetSetOption(h, INET_OPTION_KEEPALIVE, TRUE));
    ASSERT_EQ(0, InetSetOption(h, INET_OPTION_NODELAY, TRUE));
    // The handle was opened with no options, so comparing the whole word shows that these two bits
    // were added and nothing else.
    EXPECT_EQ(static_cast<DWORD>(INET_OPTION_KEEPALIVE | INET_OPTION_NODELAY), r->options);
    ASSERT_EQ(0, InetSetOption(h, INET_OPTION_KEEPALIVE, FALSE));
    EXPECT_EQ(static_cast<DWORD>(INET_OPTION_NODELAY), r->options);
    // Nobody answers the hello: the handshake gives up, the handle stays marked secure.
    ASSERT_EQ(0, InetSetTimeout(h, 1));
    // A failed handshake still leaves the secure bit set, unlike the provider options below, whose
    // bits change after the provider has accepted them.
    EXPECT_EQ(INET_ERROR, InetSetOption(h, INET_OPTION_SECURE, TRUE));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    EXPECT_EQ(static_cast<DWORD>(INET_OPTION_NODELAY | INET_OPTION_SECURE), r->options);

    g_socketApi.closesocket(h); // behind the library's back: the provider refuses now
    EXPECT_EQ(INET_ERROR, InetSetOption(h, INET_OPTION_INLINE, TRUE));
    EXPECT_EQ(LN_ERROR_BASE + WSAENOTSOCK, InetGetLastError());
    // Clearing the error shows that the next failure sets it itself and does not just leave the
    // previous value standing.
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetSetOption(h, INET_OPTION_NODELAY, FALSE));
    EXPECT_EQ(LN_ERROR_BASE + WSAENOTSOCK, InetGetLastError());
    EXPECT_EQ(static_cast<DWORD>(INET_OPTION_NODELAY | INET_OPTION_SECURE), r->options)
        << "unchanged";

    // The write side is marked before the provider is asked, even when it refuses.
    EXPECT_EQ(INET_ERROR, InetShutdown(h, INET_SHUTDOWN_READ));
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_WRITE_SHUT_DOWN));
    EXPECT_EQ(INET_ERROR, InetShutdown(h, INET_SHUTDOWN_WRITE));
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_WRITE_SHUT_DOWN));
    ReleaseSocketRecord(h);
}

TEST_F(ConnectRecord, ShutdownOfTheWriteSideIsRemembered)
{
    for (DWORD how :
         {static_cast<DWORD>(INET_SHUTDOWN_WRITE), static_cast<DWORD>(INET_SHUTDOWN_BOTH)}) {
        SOCKET h = ConnectTcp();
        ASSERT_NE(INVALID_SOCKET, h);
        SocketRecord *r = FindSocketRecord(h, TRUE);
        // A value out of range is refused before the write side is marked, whereas a refusal by
        // the provider, in the test above, comes after the mark.
        EXPECT_EQ(INET_ERROR, InetShutdown(h, 3));
        EXPECT_EQ(0, HasRecordFlag(r, RECORD_WRITE_SHUT_DOWN));
        EXPECT_EQ(0, InetShutdown(h, how));
        EXPECT_EQ(1, HasRecordFlag(r, RECORD_WRITE_SHUT_DOWN));
        EXPECT_EQ(1, HasRecordFlag(r, RECORD_CONNECTED));
        ReleaseSocketRecord(h);
    }
}

TEST_F(ConnectRecord, StatusReportsAStreamTransferInProgress)
{
    SOCKET h = ConnectTcp();
    ASSERT_NE(INVALID_SOCKET, h);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    // The block has to come from the library's allocator, because releasing the record frees it
    // together with the handle.
    r->stream = static_cast<StreamBlock *>(LibAlloc(sizeof(StreamBlock)));
    ASSERT_NE(nullptr, r->stream);
    // A transfer shows when the busy bit and a direction are both set; with one of them missing
    // the wait status is reported. READ alone over an idle wait gives idle, and BUSY alone over a
    // flush gives flush.
    struct {
        DWORD flags;
        INT status, expected;
    } cases[] = {
        {STREAM_FLAG_BUSY | STREAM_FLAG_READ, INET_STATUS_IDLE, INET_STATUS_READ},
        {STREAM_FLAG_BUSY | STREAM_FLAG_WRITE, INET_STATUS_IDLE, INET_STATUS_WRITE},
        {STREAM_FLAG_READ, INET_STATUS_IDLE, INET_STATUS_IDLE},
        {STREAM_FLAG_BUSY, INET_STATUS_FLUSH, INET_STATUS_FLUSH},
        {0, INET_STATUS_CONNECT, INET_STATUS_CONNECT},
    };
    for (auto &c : cases) {
        r->stream->flags = c.flags;
        r->wait.status = c.status;
        EXPECT_EQ(c.expected, InetGetStatus(h)) << c.flags;
    }
    ReleaseSocketRecord(h); // frees the stream block too
}

TEST_F(ConnectRecord, AsyncConnectReturnsBeforeTheConnectionExists)
{
    HWND window = CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    SOCKET h = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, window, WM_USER + 1);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, HasRecordFlag(r, RECORD_OUTBOUND));
    // The caller is not held in a wait, so the blocking flag stays clear and the status idle even
    // while the connection is pending.
    EXPECT_EQ(0, HasRecordFlag(r, RECORD_BLOCKING));
    EXPECT_EQ(INET_STATUS_IDLE, r->wait.status);
    EXPECT_EQ(window, r->events.eventWindow);
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), r->events.eventMessage);
    // Window messages reach the thread that created the window, so this thread has to pump them
    // before the connected flag can be set.
    EXPECT_TRUE(PumpUntil([r] { return HasRecordFlag(r, RECORD_CONNECTED) != 0; }, 10000));
    ReleaseSocketRecord(h);

    // A refused one is released by the window procedure when the provider reports it.
    h = InetAsyncConnectA("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5, window, WM_USER + 1);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(1, Handles());
    // The condition watches the handle count and not a flag, because the record itself disappears
    // when the refusal arrives.
    EXPECT_TRUE(PumpUntil([] { return Handles() == 0; }, 10000));
    DestroyWindow(window);
}

} // namespace
