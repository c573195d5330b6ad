// The library over the test provider corvsock11.dll loaded by name, through the exported
// functions: its start-up over a Windows Sockets 1.1 provider, the blocking hook installed
// once and run during the library's waits, what code run from a message during a wait may
// do, and the provider's injected faults as the library reports them. The provider's own
// tests are beside it (tests/fixtures/wsock11).
#include "test_provider.h"
#include "library_fixture.h"

namespace {

// A window whose handler runs an action posted to it; the blocking hook dispatches it when
// it is posted before a wait.
struct HandlerWindow : ActionWindow {
    struct Action {
        void (*run)(Action *) = nullptr;
        SOCKET socket = INVALID_SOCKET;
        int runs = 0;
        SOCKET blockingSocket = INVALID_SOCKET;
        INT result = -2;
    };

    // Counts the run and notes the blocking handle, then does the work.
    static void Run(void *p)
    {
        Action *a = static_cast<Action *>(p);
        a->runs++;
        a->blockingSocket = InetGetBlockingSocket();
        if (a->run)
            a->run(a);
    }
    bool Post(Action *a) { return ActionWindow::Post(Run, a); }
};

// The tests start the library themselves: some count or fail the start-up itself.
struct WithTestProvider : ::testing::Test {
    TestProvider provider;
    void TearDown() override { StopLibrary(); }
    void Start()
    {
        ASSERT_TRUE(StartLibrary(TEST_PROVIDER_MODULE));
        ASSERT_TRUE(provider.Load());
    }
};

TEST_F(WithTestProvider, StartsAsAWinsock11Provider)
{
    INITDATAA data = {};
    data.dwSize = sizeof(data);
    data.dwOptions = INET_INIT_STARTUP;
    ASSERT_TRUE(InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, &data));
    ASSERT_TRUE(provider.Load());
    ASSERT_NE(0u, data.dwReserved2);
    const WSADATA *wsa = reinterpret_cast<const WSADATA *>(data.dwReserved2);
    EXPECT_EQ(0x0101, wsa->wVersion);
    EXPECT_EQ(0x0101, wsa->wHighVersion);
    EXPECT_EQ(1, provider.CallCount("WSAStartup"));
    EXPECT_EQ(1, provider.CallCount("WSASetBlockingHook"));
}

TEST_F(WithTestProvider, TwoInitialisationsStartTwiceAndHookOnce)
{
    Start();
    ASSERT_TRUE(InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr));
    EXPECT_EQ(2, provider.CallCount("WSAStartup"));
    EXPECT_EQ(1, provider.CallCount("WSASetBlockingHook"));
    InetUninitialize();
    EXPECT_EQ(0, provider.CallCount("WSACleanup"));
    InetUninitialize();
    // One release for the whole count: one cleanup, and the hook stays installed.
    EXPECT_EQ(1, provider.CallCount("WSACleanup"));
    EXPECT_EQ(0, provider.CallCount("WSAUnhookBlockingHook"));
}

TEST_F(WithTestProvider, TheLibrarysHookRunsDuringAProviderWait)
{
    Start();
    HandlerWindow window;
    ASSERT_NE(nullptr, window.hWnd);
    HandlerWindow::Action action;
    action.run = [](HandlerWindow::Action *a) {
        a->result = InetCancelBlockingCall(INVALID_SOCKET);
    };
    ASSERT_TRUE(window.Post(&action));

    // The provider's own select, as the library calls it, on a socket nobody connects to.
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    typedef int(WINAPI * SelectProc)(int, fd_set *, fd_set *, fd_set *, const timeval *);
    auto select11 = provider.Entry<SelectProc>("select");
    auto lastError = provider.Entry<int(WINAPI *)()>("WSAGetLastError");
    ASSERT_NE(nullptr, select11);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {30, 0};
    EXPECT_EQ(SOCKET_ERROR, select11(0, &set, nullptr, nullptr, &tv));
    EXPECT_EQ(WSAEINTR, lastError());
    EXPECT_EQ(1, action.runs);
    EXPECT_EQ(0, action.result) << "the library saw the provider blocking and cancelled";
    EXPECT_EQ(INET_ERROR, InetCancelBlockingCall(INVALID_SOCKET)) << "nothing blocks now";
    EXPECT_EQ(LN_ERROR_OPERATION_NOT_BLOCKING, InetGetLastError());
    closesocket(listener);
}

TEST_F(WithTestProvider, ALibraryReadWaitRunsTheThreadsMessages)
{
    Start();
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET hSocket = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 10);
    ASSERT_NE(INVALID_SOCKET, hSocket) << std::hex << InetGetLastError();
    SOCKET peer = RawAccept(listener, 5000);
    ASSERT_NE(INVALID_SOCKET, peer);
    EXPECT_EQ(1, provider.CallCount("socket"));
    EXPECT_EQ(1, provider.CallCount("connect"));

    HandlerWindow window;
    HandlerWindow::Action action;
    action.socket = hSocket;
    action.run = [](HandlerWindow::Action *a) { a->result = InetCancelBlockingCall(a->socket); };
    ASSERT_TRUE(window.Post(&action));
    char buf[16];
    EXPECT_EQ(INET_ERROR, InetRead(hSocket, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_EQ(1, action.runs) << "dispatched by the blocking hook during the read's wait";
    EXPECT_EQ(hSocket, action.blockingSocket);
    EXPECT_EQ(0, action.result);
    EXPECT_GE(provider.Waits(), 1);

    // The connection survives a cancel.
    send(peer, "ok", 2, 0);
    EXPECT_EQ(2, InetRead(hSocket, buf, sizeof(buf)));
    EXPECT_EQ(0, InetDisconnect(hSocket));
    closesocket(peer);
    closesocket(listener);
}

// What code run from a message during a handle's read wait can do to that handle and to
// the thread's other handles, and how the read then ends.
struct WaitEnding {
    const char *name;
    void (*run)(HandlerWindow::Action *);
    INT expectedResult;      // what the handler's call returned
    DWORD handlerError;      // the error that call recorded, 0 when none is expected
    DWORD expectedReadError; // how the waiting read ended
    bool handleRemains;
};

SOCKET g_otherHandle = INVALID_SOCKET;
DWORD g_handlerError;

TEST_F(WithTestProvider, ReadWaitEndingsFromAMessage)
{
    const WaitEnding cases[] = {
        {"abort ends the wait and releases the handle",
         [](HandlerWindow::Action *a) { a->result = InetAbortConnection(a->socket); }, 0, 0,
         LN_ERROR_CONNECTION_ABORTED, false},
        {"abort of the blocking handle found by INVALID_SOCKET",
         [](HandlerWindow::Action *a) { a->result = InetAbortConnection(INVALID_SOCKET); }, 0, 0,
         LN_ERROR_CONNECTION_ABORTED, false},
        {"disconnect is refused while the handle waits",
         [](HandlerWindow::Action *a) {
             a->result = InetDisconnect(a->socket);
             g_handlerError = InetGetLastError();
             InetCancelBlockingCall(a->socket);
         },
         INET_ERROR, LN_ERROR_OPERATION_IN_PROGRESS, LN_ERROR_OPERATION_CANCELED, true},
        {"disconnect of another handle is refused inside the wait",
         [](HandlerWindow::Action *a) {
             a->result = InetDisconnect(g_otherHandle);
             g_handlerError = InetGetLastError();
             InetCancelBlockingCall(INVALID_SOCKET);
         },
         INET_ERROR, LN_ERROR_OPERATION_IN_PROGRESS, LN_ERROR_OPERATION_CANCELED, true},
        {"the readiness query is refused while the handle waits",
         [](HandlerWindow::Action *a) {
             DWORD avail = 7;
             a->result = InetIsReadable(a->socket, 0, &avail);
             g_handlerError = InetGetLastError();
             InetCancelBlockingCall(a->socket);
         },
         0, LN_ERROR_OPERATION_IN_PROGRESS, LN_ERROR_OPERATION_CANCELED, true},
        {"the last shut-down releases the waiting handle under the wait",
         [](HandlerWindow::Action *a) {
             InetUninitialize();
             a->result = 0;
         },
         0, 0, LN_ERROR_INVALID_HANDLE, false},
    };
    for (const WaitEnding &c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        unsigned short port = 0;
        SOCKET listener = RawListen(&port);
        SOCKET h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, h);
        SOCKET peer = RawAccept(listener, 5000);
        g_otherHandle = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, g_otherHandle);
        SOCKET otherPeer = RawAccept(listener, 5000);
        g_handlerError = 0;

        HandlerWindow window;
        HandlerWindow::Action action;
        action.socket = h;
        action.run = c.run;
        ASSERT_TRUE(window.Post(&action));
        char buf[16];
        EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
        EXPECT_EQ(c.expectedReadError, InetGetLastError());
        EXPECT_EQ(1, action.runs);
        EXPECT_EQ(c.expectedResult, action.result);
        if (c.handlerError)
            EXPECT_EQ(c.handlerError, g_handlerError);
        EXPECT_EQ(c.handleRemains, InetGetStatus(h) != INET_ERROR);
        if (c.handleRemains) {
            // Nothing was lost: the connection and the other handle still work.
            send(peer, "ok", 2, 0);
            EXPECT_EQ(2, InetRead(h, buf, sizeof(buf)));
            EXPECT_EQ(2, InetWrite(g_otherHandle, "ok", 2));
        }
        closesocket(peer);
        closesocket(otherPeer);
        closesocket(listener);
        StopLibrary();
    }
}

TEST_F(WithTestProvider, AnInjectedStartupFaultFailsInitialisationOnce)
{
    ASSERT_TRUE(provider.LoadModule());
    ASSERT_TRUE(provider.FailCall("WSAStartup", 1, WSASYSNOTREADY));
    EXPECT_FALSE(InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_READY, InetGetLastError());
    EXPECT_TRUE(InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr));
    EXPECT_EQ(2, provider.CallCount("WSAStartup"));
}

TEST_F(WithTestProvider, ARefusedSocketFailsTheConnect)
{
    Start();
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    ASSERT_TRUE(provider.RefuseNextSocket(WSAEMFILE));
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_NO_HANDLES, InetGetLastError());
    EXPECT_EQ(1, provider.CallCount("socket"));
    EXPECT_EQ(0, provider.CallCount("connect"));
    closesocket(listener);
}

LONG g_timerTicks;

VOID CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD)
{
    g_timerTicks++;
}

// A name only the resolver knows is looked up off the caller's thread: while a slow resolver
// works (each gethostbyname held 1.5 s), the connect has returned and the window's thread
// goes on running its messages (a 20 ms timer's, counted), then the connect completes and
// reports. A failed look-up reaches the caller as the connect event with its error; a handle
// released during its look-up, or a library shut down, hears nothing of it.
TEST_F(WithTestProvider, AnAsyncConnectLooksItsNameUpOffTheCallersThread)
{
    Start();
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    ASSERT_NE(INVALID_SOCKET, listener);
    const UINT kMessage = WM_USER + 9;
    EventRecorder events(kMessage);
    ASSERT_NE(nullptr, events.hWnd);
    UINT_PTR timer = SetTimer(nullptr, 0, 20, CountTick);
    ASSERT_NE(0u, timer);

    ASSERT_TRUE(provider.DelayCall("gethostbyname", 1500));
    SOCKET h = InetAsyncConnectA("localhost", port, INET_PROTOCOL_TCP, 10, events.hWnd, kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    LONG ticksBefore = g_timerTicks;
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 10000));
    EXPECT_EQ(0u, events.Find(h, INET_EVENT_CONNECT)->error());
    EXPECT_GE(g_timerTicks - ticksBefore, 20) << "the thread ran its messages meanwhile";
    EXPECT_EQ(1, provider.CallCount("gethostbyname"));
    EXPECT_EQ(1, provider.CallCount("connect"));
    EXPECT_TRUE(InetIsConnected(h));
    InetDisconnect(h);
    events.messages.clear(); // the next handles may have the same number

    provider.DelayCall("gethostbyname", 0);
    ASSERT_TRUE(provider.FailCall("gethostbyname", 1, WSAHOST_NOT_FOUND));
    h = InetAsyncConnectA("localhost", port, INET_PROTOCOL_TCP, 10, events.hWnd, kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 10000));
    EXPECT_EQ(LOWORD(LN_ERROR_INVALID_HOSTNAME), events.Find(h, INET_EVENT_CONNECT)->error());
    EXPECT_FALSE(InetIsConnected(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError()) << "the handle is released";
    events.messages.clear();

    provider.Reset();
    provider.DelayCall("gethostbyname", 300);
    h = InetAsyncConnectA("localhost", port, INET_PROTOCOL_TCP, 10, events.hWnd, kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(0, InetDisconnect(h));
    PumpFor(800);
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_CONNECT));
    EXPECT_EQ(1, provider.CallCount("gethostbyname"));
    EXPECT_EQ(0, provider.CallCount("connect"));

    h = InetAsyncConnectA("localhost", port, INET_PROTOCOL_TCP, 10, events.hWnd, kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    StopLibrary();
    PumpFor(800);
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_CONNECT));
    EXPECT_EQ(2, provider.CallCount("gethostbyname"));
    KillTimer(nullptr, timer);
    closesocket(listener);
}

} // namespace
