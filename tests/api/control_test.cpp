// Connection control through the exported functions: options read back from the socket,
// timeouts, shutdown, disconnect and abort as the peer sees them, the cancel and blocking
// queries outside and inside a wait.
#include "provider_fixture.h"
#include "full_listener.h"
#include "listener_connection.h"

namespace {

// Each Control test starts with a TCP handle made by the library and the raw socket that accepted
// it, so one side is driven through the exported calls while the other shows what reached the
// wire. Outcomes are checked by return value and InetGetLastError, and often again on the socket
// itself or at the peer. The BlockingModel tests mostly aim a connect at a listener that never
// completes it, so that a provider callback or a posted window message can act on the call in
// progress. MapProviderError gives the code expected for a Winsock number: 10038 becomes
// 0x80042736.
DWORD MapProviderError(int error)
{
    return 0x80040000u + static_cast<DWORD>(error);
}

// The sockets start as INVALID_SOCKET so that TearDown can follow a SetUp that stopped halfway and
// close only what was opened. TearDown does not close h itself.
struct Control : LibraryTest {
    SOCKET listener = INVALID_SOCKET;
    unsigned short port = 0;
    SOCKET h = INVALID_SOCKET;    // the library's TCP handle
    SOCKET peer = INVALID_SOCKET; // its accepted other end
    void SetUp() override
    {
        LibraryTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function. Without this
        // check the connect would go ahead on a fixture that was never set up.
        if (HasFatalFailure())
            return;
        h = ConnectToRawListener(&listener, &peer, &port);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, peer);
    }
    void TearDown() override
    {
        // The raw sockets are closed first, while what the base fixture set up is still in place.
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        LibraryTest::TearDown();
    }
    // What the peer receives next: bytes, 0 for an orderly end, -1 for a reset or nothing.
    int PeerReceives(char *buf, int len)
    {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(peer, &r);
        timeval tv = {5, 0};
        // The five-second limit makes a silent connection fail the test instead of hanging it. A
        // timeout or a failing select gives -2, which differs from the SOCKET_ERROR of recv, so
        // silence is not taken for a reset. Winsock ignores the first argument of select.
        if (select(0, &r, nullptr, nullptr, &tv) != 1)
            return -2;
        return recv(peer, buf, len, 0);
    }
};

// Some options come back as one byte, so the value starts at 0.
int RawOption(SOCKET s, int level, int name)
{
    int value = 0, len = sizeof(value);
    if (getsockopt(s, level, name, reinterpret_cast<char *>(&value), &len) != 0)
        return -1;
    // Any nonzero value counts as on, so callers compare with 1 or 0. A failed query gives -1 and
    // matches neither.
    return value != 0;
}

struct OptionCase {
    DWORD option;
    int level, name;
};
// These rows are applied to the TCP handle. INET_OPTION_BROADCAST is tested apart from them on a
// UDP handle, because broadcasting belongs to datagram sockets.
const OptionCase kTcpOptions[] = {
    {INET_OPTION_DONTROUTE, SOL_SOCKET, SO_DONTROUTE},
    {INET_OPTION_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {INET_OPTION_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {INET_OPTION_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {INET_OPTION_INLINE, SOL_SOCKET, SO_OOBINLINE},
};

TEST_F(Control, OptionsAreSetOnTheSocketAndReadBackFromIt)
{
    for (auto &c : kTcpOptions) {
        // The third pass switches the option on again after it was off, which a set that works
        // only once would not survive.
        for (BOOL enable : {TRUE, FALSE, TRUE}) {
            // Wine's provider accepts switching "don't route" off but keeps it on.
            if (c.option == INET_OPTION_DONTROUTE && !enable)
                continue;
            ASSERT_EQ(0, InetSetOption(h, c.option, enable))
                << c.option << std::hex << InetGetLastError();
            EXPECT_EQ(enable ? 1 : 0, RawOption(h, c.level, c.name)) << c.option;
            // 77 is neither TRUE nor FALSE, so a call that reports success without writing an
            // answer fails the comparison.
            BOOL on = 77;
            ASSERT_EQ(0, InetGetOption(h, c.option, &on)) << c.option;
            EXPECT_EQ(enable, on) << c.option;
        }
    }
    // Connecting a UDP socket only fixes its remote address, so nothing has to listen on port 9.
    SOCKET u = InetConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, u);
    ASSERT_EQ(0, InetSetOption(u, INET_OPTION_BROADCAST, TRUE));
    EXPECT_EQ(1, RawOption(u, SOL_SOCKET, SO_BROADCAST));
    InetDisconnect(u);
}

TEST_F(Control, GetOptionAnswersTheSocketsStateNotTheLibrarysRecord)
{
    int one = 1;
    // The option is set past the library, straight on the socket. An answer taken from a
    // remembered value would still be FALSE.
    ASSERT_EQ(0,
              setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&one), sizeof(one)));
    BOOL on = FALSE;
    ASSERT_EQ(0, InetGetOption(h, INET_OPTION_KEEPALIVE, &on));
    EXPECT_TRUE(on);
}

TEST_F(Control, OptionsOutsideTheTableAreRefused)
{
    // One call takes one option: NODELAY and KEEPALIVE are each accepted alone, but their
    // combination is refused.
    DWORD refused[] = {INET_OPTION_NODELAY | INET_OPTION_KEEPALIVE, 64, 3, 0x20000000, 0xFFFFFFFF};
    for (DWORD option : refused) {
        InetSetLastError(0);
        EXPECT_EQ(INET_ERROR, InetSetOption(h, option, TRUE)) << option;
        EXPECT_EQ(LN_ERROR_INVALID_OPTION, InetGetLastError()) << option;
        BOOL on = 77;
        EXPECT_EQ(INET_ERROR, InetGetOption(h, option, &on)) << option;
        EXPECT_EQ(LN_ERROR_INVALID_OPTION, InetGetLastError()) << option;
        // A refused query leaves the caller's variable untouched.
        EXPECT_EQ(77, on);
    }
    // The secure bit is no socket option to read.
    BOOL on = 77;
    // InetSetOption does accept INET_OPTION_SECURE, as the handshake test shows; only reading it
    // is refused.
    EXPECT_EQ(INET_ERROR, InetGetOption(h, INET_OPTION_SECURE, &on));
    EXPECT_EQ(LN_ERROR_INVALID_OPTION, InetGetLastError());
    EXPECT_EQ(77, on);
}

TEST_F(Control, NoneOptionDoesNothing)
{
    // A known error is put on record first, so that the last check can tell a call that records
    // nothing from one that resets the code to 0.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    EXPECT_EQ(0, InetSetOption(h, INET_OPTION_NONE, TRUE));
    BOOL on = 77;
    EXPECT_EQ(0, InetGetOption(h, INET_OPTION_NONE, &on));
    EXPECT_EQ(77, on);
    // The null pointer is accepted here although a real option refuses it, so INET_OPTION_NONE has
    // to be recognised before the pointer is judged.
    EXPECT_EQ(0, InetGetOption(h, INET_OPTION_NONE, nullptr));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError()) << "success records nothing";
}

TEST_F(Control, GetOptionWithoutAPlaceForTheAnswerIsRefused)
{
    EXPECT_EQ(INET_ERROR, InetGetOption(h, INET_OPTION_KEEPALIVE, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
}

TEST_F(Control, SecureOptionOverAPlainPeerFailsTheHandshake)
{
    EXPECT_EQ(0, InetSetOption(h, INET_OPTION_SECURE, FALSE)) << "already plain";
    // The peer answers the client's hello with a fatal handshake-failure alert.
    const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    // The answer is sent before the handshake begins. InetSetOption blocks in the handshake and
    // this one thread plays both sides, so the bytes have to be waiting for h already.
    ASSERT_EQ(7, send(peer, alert, sizeof(alert), 0));
    EXPECT_EQ(INET_ERROR, InetSetOption(h, INET_OPTION_SECURE, TRUE));
    EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
    // A failed handshake reports its error but does not release the handle.
    EXPECT_TRUE(InetIsConnected(h));
}

TEST_F(Control, ProviderRefusalIsReported)
{
    SOCKET u = InetConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, u);
    // A datagram socket has no TCP options: the provider refuses both, and each call reports
    // the error the provider gives for the same request.
    int value = 1, length = sizeof(value);
    ASSERT_EQ(SOCKET_ERROR, setsockopt(u, IPPROTO_TCP, TCP_NODELAY,
                                       reinterpret_cast<char *>(&value), sizeof(value)));
    // The error is read at once, before another Winsock call can replace it. The codes for set and
    // get are kept apart, so the test does not rely on the provider using one number for both.
    DWORD setError = MapProviderError(WSAGetLastError());
    ASSERT_EQ(SOCKET_ERROR,
              getsockopt(u, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&value), &length));
    DWORD getError = MapProviderError(WSAGetLastError());
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetSetOption(u, INET_OPTION_NODELAY, TRUE));
    EXPECT_EQ(setError, InetGetLastError());
    BOOL on = 77;
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetGetOption(u, INET_OPTION_NODELAY, &on));
    EXPECT_EQ(getError, InetGetLastError());
    EXPECT_EQ(77, on);
    InetDisconnect(u);
}

TEST_F(Control, TimeoutsAboveAThousandAreMilliseconds)
{
    // Values above 1000 are divided by 1000 and the remainder is dropped: 1001 gives 1, and
    // 0xFFFFFFFF, which is 4294967295, gives 4294967. Exactly 1000 is still taken as seconds, so
    // it is stored larger than 30000, which becomes 30.
    struct {
        UINT given;
        INT stored;
    } cases[] = {{30, 30}, {30000, 30}, {1000, 1000},         {1001, 1},
                 {0, 0},   {999, 999},  {0xFFFFFFFF, 4294967}};
    for (auto &c : cases) {
        ASSERT_EQ(0, InetSetTimeout(h, c.given));
        EXPECT_EQ(c.stored, InetGetTimeout(h)) << c.given;
    }
}

TEST_F(Control, ShutdownOfTheSendingSideKeepsTheHandle)
{
    EXPECT_EQ(INET_ERROR, InetShutdown(h, 3));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    // As a signed number 0xFFFFFFFF is -1, which a signed check of the upper bound alone would let
    // through.
    EXPECT_EQ(INET_ERROR, InetShutdown(h, 0xFFFFFFFF));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());

    ASSERT_EQ(0, InetShutdown(h, INET_SHUTDOWN_WRITE));
    char buf[8];
    EXPECT_EQ(0, PeerReceives(buf, sizeof(buf))) << "the peer sees the end of data";
    EXPECT_TRUE(InetIsConnected(h));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    // The other direction still works.
    ASSERT_EQ(3, send(peer, "abc", 3, 0));
    EXPECT_EQ(3, RawRecvAll(h, buf, 3, 5000));
    EXPECT_EQ(0, InetShutdown(h, INET_SHUTDOWN_READ));
    // Closing both directions again after each was closed singly still succeeds, and the handle
    // remains until InetDisconnect releases it.
    EXPECT_EQ(0, InetShutdown(h, INET_SHUTDOWN_BOTH));
    EXPECT_EQ(0, InetDisconnect(h));
}

TEST_F(Control, ShutdownRefusedByTheProviderIsReported)
{
    // The socket is closed behind the library's back: the provider no longer knows it.
    ASSERT_EQ(0, closesocket(h));
    // The library still has h on record, so the shutdown gets as far as the provider and returns
    // with the provider's own error.
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetShutdown(h, INET_SHUTDOWN_WRITE));
    EXPECT_EQ(MapProviderError(WSAENOTSOCK), InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetShutdown(h, INET_SHUTDOWN_READ));
    EXPECT_EQ(MapProviderError(WSAENOTSOCK), InetGetLastError());
    // These answers can come only from the library's record, since the provider has no such socket
    // left to ask.
    EXPECT_TRUE(InetIsConnected(h)) << "the handle stays";
    EXPECT_EQ(5, InetGetTimeout(h));
}

TEST_F(Control, DisconnectEndsTheConnectionGracefullyAndForgetsTheHandle)
{
    ASSERT_EQ(0, InetDisconnect(h));
    char buf[8];
    EXPECT_EQ(0, PeerReceives(buf, sizeof(buf)));
    // The error is cleared before each query, so the code found afterwards was recorded by that
    // query.
    InetSetLastError(0);
    EXPECT_FALSE(InetIsConnected(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetGetStatus(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    InetSetLastError(0);
    // A second disconnect has to fail on the library's record and not reach the provider, which
    // may have given the same number to a new socket.
    EXPECT_EQ(INET_ERROR, InetDisconnect(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST_F(Control, AbortEndsTheConnectionAtOnce)
{
    ASSERT_EQ(3, send(h, "abc", 3, 0));
    ASSERT_EQ(0, InetAbortConnection(h));
    EXPECT_EQ(INET_ERROR, InetGetStatus(h)) << "released";
    // The peer reads what was delivered and then the end: under Wine a peer of its own
    // reads a reset as an end too (a Linux client sees the reset itself, which the
    // listening tests check).
    char buf[8];
    // got starts at 1 only to enter the loop. A usual run reads 3 bytes and then 0 or
    // SOCKET_ERROR; the limit of four reads stops a peer that never ends, and a timeout leaves -2,
    // which the check below rejects.
    int got = 1, reads = 0;
    while (got > 0 && reads++ < 4)
        got = PeerReceives(buf, sizeof(buf));
    EXPECT_TRUE(got == 0 || got == SOCKET_ERROR) << got;

    SOCKET u = InetConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, u);
    // A datagram handle has no connection to reset, yet the abort succeeds and releases it.
    EXPECT_EQ(0, InetAbortConnection(u));
    EXPECT_FALSE(InetIsConnected(u));
}

TEST_F(Control, NothingBlocksOutsideAWait)
{
    InetSetLastError(0);
    EXPECT_EQ(INVALID_SOCKET, InetGetBlockingSocket());
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    // INVALID_SOCKET stands for whichever call is blocking, as the message test further down uses
    // it. With no wait in progress there is nothing for it to name.
    EXPECT_EQ(INET_ERROR, InetCancelBlockingCall(INVALID_SOCKET));
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetAbortConnection(INVALID_SOCKET));
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    EXPECT_FALSE(InetIsBlocking(h));
    EXPECT_TRUE(InetIsConnected(h)) << "nothing was aborted";
}

TEST_F(Control, CancelOutsideAWaitCancelsTheNextWait)
{
    // Naming the handle is accepted even though nothing waits, unlike INVALID_SOCKET in the test
    // before: the request is kept for the handle's next wait.
    ASSERT_EQ(0, InetCancelBlockingCall(h));
    EXPECT_TRUE(InetIsConnected(h));
    // Data is waiting, so the read's wait ends at once and then sees the request.
    ASSERT_EQ(2, send(peer, "ok", 2, 0));
    // Gives the two bytes time to arrive at h, so that the read finds them already there.
    Sleep(100);
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_TRUE(InetIsConnected(h)) << "a cancel keeps the handle";
    // The request is used up by that wait.
    EXPECT_EQ(2, InetRead(h, buf, sizeof(buf)));
}

TEST_F(Control, ListeningHandleIsReportedAsListening)
{
    // Port 0 lets the system choose a free port.
    SOCKET l = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, l);
    EXPECT_TRUE(InetIsListening(l));
    EXPECT_FALSE(InetIsListening(h));
    EXPECT_EQ(INET_STATUS_LISTEN, InetGetStatus(l));
    EXPECT_EQ(0, InetDisconnect(l));
}

// Inside a wait: the test provider gives the 1.1 blocking model that Wine's own lacks. The
// synchronous connect waits in its select on a listener that never completes it.
struct BlockingModel : ProviderTest {
    FullListener full;
    void SetUp() override
    {
        ProviderTest::SetUp();
        // The listener is opened only on a working base fixture. If opening fails, the fatal
        // failure keeps the test body from running.
        if (!HasFatalFailure())
            ASSERT_TRUE(full.Open());
    }
};

// What code running inside the connect wait saw and did.
struct InsideWait {
    SOCKET other = INVALID_SOCKET; // another handle of the thread, not waiting
    SOCKET blocking = INVALID_SOCKET;
    INT status = 0;
    BOOL isBlocking = FALSE;
    // Results start at the opposite of what the test expects: 0 for the disconnects, which must
    // fail, and INET_ERROR for the cancel, which must succeed. A callback that never ran therefore
    // cannot pass.
    INT disconnectSelf = 0, disconnectOther = 0;
    DWORD disconnectSelfError = 0, disconnectOtherError = 0;
    INT cancel = INET_ERROR;
    int calls = 0;

    static VOID CALLBACK Run(LPCSTR, SOCKET, LPVOID context)
    {
        InsideWait *w = static_cast<InsideWait *>(context);
        // The callback may run several times in one wait. Only the first run acts, so later ones
        // cannot overwrite what it recorded.
        if (w->calls++)
            return;
        w->blocking = InetGetBlockingSocket();
        w->status = InetGetStatus(w->blocking);
        w->isBlocking = InetIsBlocking(w->blocking);
        w->disconnectSelf = InetDisconnect(w->blocking);
        // Each error is read before the next library call, which could replace it.
        w->disconnectSelfError = InetGetLastError();
        w->disconnectOther = InetDisconnect(w->other);
        w->disconnectOtherError = InetGetLastError();
        // The cancel comes last, because the queries above need a wait that has not been
        // cancelled.
        w->cancel = InetCancelBlockingCall(w->blocking);
    }
};

TEST_F(BlockingModel, CodeInsideTheConnectWaitFindsItAndCancelsIt)
{
    InsideWait inside;
    inside.other = InetConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, inside.other);
    provider.SetWaitCallback(InsideWait::Run, &inside);
    // The timeout of 60 is far longer than the test should take, so a prompt return with the
    // cancel code comes from the callback and not from the clock.
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", full.port, INET_PROTOCOL_TCP, 60));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    ASSERT_GT(inside.calls, 0);
    ASSERT_NE(INVALID_SOCKET, inside.blocking);
    EXPECT_NE(inside.other, inside.blocking);
    EXPECT_EQ(INET_STATUS_CONNECT, inside.status);
    EXPECT_TRUE(inside.isBlocking);
    EXPECT_EQ(INET_ERROR, inside.disconnectSelf);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, inside.disconnectSelfError);
    EXPECT_EQ(INET_ERROR, inside.disconnectOther) << "no handle closes inside a blocking call";
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, inside.disconnectOtherError);
    EXPECT_EQ(0, inside.cancel);
    // The cancelled connect left nothing behind; the other handle is untouched.
    EXPECT_EQ(INET_ERROR, InetGetStatus(inside.blocking));
    EXPECT_TRUE(InetIsConnected(inside.other));
    EXPECT_EQ(0, InetDisconnect(inside.other));
}

// Window messages dispatched by the library's blocking hook during the wait.
struct HookedControl {
    // A window procedure is given no context pointer, so the action and its outcome are static.
    // The action must be set before the message is handled; it runs on the connecting thread,
    // inside the library's wait.
    static INT (*action)();
    static INT result;
    static int calls;
    static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        if (uMsg == WM_USER + 9) {
            calls++;
            result = action();
            return 0;
        }
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
};
INT (*HookedControl::action)();
INT HookedControl::result;
int HookedControl::calls;

TEST_F(BlockingModel, AbortOrCancelFromAMessageEndsTheConnectWait)
{
    HWND window = CreateTestWindow("HookedControl", HookedControl::Proc);
    ASSERT_NE(nullptr, window);
    // The actions are an abort and a cancel, each with the blocking call named once by
    // INVALID_SOCKET and once by its own handle. The lambdas capture nothing, so they convert to
    // plain function pointers.
    INT(*actions[])
    () = {
        [] { return InetAbortConnection(INVALID_SOCKET); },
        [] { return InetCancelBlockingCall(INVALID_SOCKET); },
        [] { return InetCancelBlockingCall(InetGetBlockingSocket()); },
        [] { return InetAbortConnection(InetGetBlockingSocket()); },
    };
    int row = 0;
    for (auto action : actions) {
        HookedControl::action = action;
        HookedControl::calls = 0;
        HookedControl::result = INET_ERROR;
        // The message is posted, not sent: it stays in the queue until the connect's wait
        // dispatches it. A sent message would run the action at once, before any wait exists.
        ASSERT_TRUE(PostMessageA(window, WM_USER + 9, 0, 0));
        EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", full.port, INET_PROTOCOL_TCP, 60))
            << row;
        EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError()) << row;
        EXPECT_EQ(1, HookedControl::calls) << row;
        EXPECT_EQ(0, HookedControl::result) << row;
        row++;
    }
    DestroyWindow(window);
}

TEST_F(BlockingModel, CancelOutsideAnyWaitIsRefusedAndAbortReleases)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    // This connect completes although nobody calls accept, because the TCP stack finishes the
    // handshake for a listening socket. No wait is left over when it returns.
    SOCKET h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(INET_ERROR, InetCancelBlockingCall(INVALID_SOCKET));
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetGetBlockingSocket());
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    EXPECT_EQ(0, InetAbortConnection(h));
    EXPECT_EQ(INET_ERROR, InetGetStatus(h));
    closesocket(listener);
}

// The same inside the exchange with a proxy that never answers (a listener that takes the
// connection and reads nothing): once its greeting has gone out, a cancel or an abort ends
// the connect as it ends a connect's own wait, and the proxy's connection goes with it.
struct InsideExchange {
    TestProvider *provider;
    INT (*action)();
    INT result = INET_ERROR;
    int calls = 0;
    static VOID CALLBACK Run(LPCSTR lpszEntry, SOCKET, LPVOID context)
    {
        auto *w = static_cast<InsideExchange *>(context);
        if (w->calls == 0 && strcmp(lpszEntry, "select") == 0 &&
            w->provider->CallCount("send") > 0) {
            w->calls++;
            w->result = w->action();
        }
    }
};

TEST_F(BlockingModel, AbortOrCancelEndsTheExchangeWithAProxy)
{
    unsigned short port = 0;
    SOCKET silent = RawListen(&port);
    ASSERT_NE(INVALID_SOCKET, silent);
    ASSERT_EQ(0, InetSetProxyA(("socks5://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, 0));
    INT(*actions[])
    () = {
        [] { return InetCancelBlockingCall(INVALID_SOCKET); },
        [] { return InetAbortConnection(InetGetBlockingSocket()); },
    };
    for (auto action : actions) {
        provider.Reset();
        InsideExchange inside{&provider, action};
        provider.SetWaitCallback(InsideExchange::Run, &inside);
        EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", 7, INET_PROTOCOL_TCP, 60));
        EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError())
            << std::hex << InetGetLastError();
        EXPECT_EQ(1, inside.calls);
        EXPECT_EQ(0, inside.result);
        EXPECT_EQ(0, provider.OpenSockets()) << "the proxy's connection is closed";
    }
    provider.SetWaitCallback(nullptr, nullptr);
    InetSetProxyA(nullptr, nullptr, 0);
    closesocket(silent);
}

} // namespace
