// The library over the test provider corvsock11.dll, which has the Windows Sockets 1.1
// blocking model: the primitives' waits run the library's blocking hook, can be cancelled
// from code the hook runs, and the provider's faults reach the library.
#include "provider_fixture.h"
#include <string.h>
#include <vector>

namespace {

// Work done by a window message handler, posted before a wait so that the blocking hook
// dispatches it during the wait.
struct PostedAction {
    void (*run)(PostedAction *) = nullptr;
    SOCKET socket = INVALID_SOCKET;
    TestProvider *provider = nullptr;
    int runs = 0;
    BOOL blockingSeen = FALSE;
    int result = 0;
    int error = 0;
};

// Run by the action window: notes the run and whether the provider was blocking, then does
// the work.
void RunPostedAction(void *p)
{
    PostedAction *action = static_cast<PostedAction *>(p);
    action->runs++;
    action->blockingSeen = SockIsBlocking();
    if (action->run)
        action->run(action);
}

void CancelTheWait(PostedAction *action)
{
    action->result = SockCancelBlockingCall();
    action->error = SockGetLastError();
}

// What the wait callback saw; it may also cancel the wait it was called from.
struct WaitSeen {
    char entry[32] = {};
    SOCKET socket = INVALID_SOCKET;
    BOOL blocking = FALSE;
    bool cancel = true;
    int calls = 0;
    int cancelResult = -2;
};

void CALLBACK RecordWait(LPCSTR lpszEntry, SOCKET hSocket, LPVOID lpContext)
{
    WaitSeen *seen = static_cast<WaitSeen *>(lpContext);
    seen->calls++;
    lstrcpynA(seen->entry, lpszEntry, sizeof(seen->entry));
    seen->socket = hSocket;
    seen->blocking = SockIsBlocking();
    if (seen->cancel)
        seen->cancelResult = SockCancelBlockingCall();
}

// 127.0.0.1:port made with the provider's own byte-order entries, which it counts (so not
// the shared LoopbackAddress, which uses WS2_32's).
sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = SockHtons(port);
    a.sin_addr.s_addr = SockHtonl(INADDR_LOOPBACK);
    return a;
}

struct BlockingProvider : ProviderTest {
    ActionWindow window;         // made with the fixture, destroyed after TearDown
    std::vector<SOCKET> raw;     // test-side sockets, through WS2_32 directly
    std::vector<SOCKET> sockets; // sockets made through the provider

    void SetUp() override
    {
        ProviderTest::SetUp();
        ASSERT_NE(nullptr, window.hWnd);
    }
    void TearDown() override
    {
        if (provider.module)
            provider.Reset();
        for (SOCKET s : sockets)
            SockCloseSocket(s);
        for (SOCKET s : raw)
            closesocket(s);
        ProviderTest::TearDown();
    }

    void Post(PostedAction *action) { ASSERT_TRUE(window.Post(RunPostedAction, action)); }

    SOCKET Track(SOCKET s)
    {
        if (s != INVALID_SOCKET)
            sockets.push_back(s);
        return s;
    }
    SOCKET TrackRaw(SOCKET s)
    {
        if (s != INVALID_SOCKET)
            raw.push_back(s);
        return s;
    }

    // A listening socket made through the provider (blocking), on 127.0.0.1.
    SOCKET Listener(unsigned short *lpPort = nullptr)
    {
        SOCKET s = Track(SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a = Loopback(0);
        EXPECT_EQ(0, SockBind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        EXPECT_EQ(0, SockListen(s, 5));
        int length = sizeof(a);
        EXPECT_EQ(0, SockGetSockName(s, reinterpret_cast<sockaddr *>(&a), &length));
        if (lpPort)
            *lpPort = SockNtohs(a.sin_port);
        return s;
    }

    // A blocking socket made through the provider, connected to a test-side socket.
    SOCKET Connected(SOCKET *lpPeer)
    {
        unsigned short port = 0;
        SOCKET listener = TrackRaw(RawListen(&port));
        SOCKET s = Track(SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a = Loopback(port);
        EXPECT_EQ(0, SockConnect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        *lpPeer = TrackRaw(RawAccept(listener, 5000));
        EXPECT_NE(INVALID_SOCKET, *lpPeer);
        return s;
    }
};

TEST_F(BlockingProvider, InitialisationInstallsTheLibraryPumpAsThisThreadsHook)
{
    EXPECT_EQ(1, g_providerStartCount);
    EXPECT_EQ(0x0101, g_library.wsaData.wVersion);
    auto setHook = provider.Entry<FARPROC(WINAPI *)(FARPROC)>("WSASetBlockingHook");
    FARPROC previous = setHook(reinterpret_cast<FARPROC>(BlockingHookPump));
    EXPECT_EQ(reinterpret_cast<FARPROC>(BlockingHookPump), previous);
}

TEST_F(BlockingProvider, SelectPumpsAPostedMessageWhoseHandlerCancelsTheWait)
{
    SOCKET listener = Listener();
    PostedAction action;
    action.run = CancelTheWait;
    Post(&action);

    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {30, 0};
    EXPECT_EQ(SOCKET_ERROR, SockSelect(0, &set, nullptr, nullptr, &tv));
    EXPECT_EQ(WSAEINTR, SockGetLastError());
    EXPECT_EQ(0u, set.fd_count) << "a cancelled select reports nothing ready";
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());

    EXPECT_EQ(1, action.runs) << "the library's hook dispatched the message during the wait";
    EXPECT_TRUE(action.blockingSeen) << "WSAIsBlocking inside the wait";
    EXPECT_EQ(0, action.result) << "cancel error " << action.error;
    EXPECT_FALSE(SockIsBlocking()) << "after the wait";
    EXPECT_GE(provider.HookCalls(), 1);
    EXPECT_EQ(1, provider.Waits());
}

TEST_F(BlockingProvider, SelectTimeoutIsHonouredWhileThePumpRuns)
{
    SOCKET listener = Listener();
    PostedAction action;
    Post(&action);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {0, 150000};
    LARGE_INTEGER start = Now();
    EXPECT_EQ(0, SockSelect(0, &set, nullptr, nullptr, &tv));
    EXPECT_GE(ElapsedMs(start), 140.0) << "the whole timeout passed";
    EXPECT_EQ(0u, set.fd_count);
    EXPECT_EQ(1, action.runs);
    EXPECT_TRUE(action.blockingSeen);
    EXPECT_GT(provider.HookCalls(), 1) << "the hook runs again and again while it waits";
}

TEST_F(BlockingProvider, SelectEndsWhenTheSocketBecomesReadyDuringTheWait)
{
    SOCKET peer = INVALID_SOCKET;
    SOCKET s = Connected(&peer);
    PostedAction action;
    action.socket = peer;
    action.run = [](PostedAction *a) { send(a->socket, "hello", 5, 0); };
    Post(&action);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    EXPECT_EQ(1, SockSelect(0, &set, nullptr, nullptr, nullptr)) << "null timeout waits";
    EXPECT_EQ(1u, set.fd_count);
    char buf[8] = {};
    EXPECT_EQ(5, SockRecv(s, buf, sizeof(buf), 0));
    EXPECT_STREQ("hello", buf);
}

TEST_F(BlockingProvider, ZeroTimeoutSelectDoesNotWait)
{
    SOCKET listener = Listener();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {0, 0};
    EXPECT_EQ(0, SockSelect(0, &set, nullptr, nullptr, &tv));
    EXPECT_EQ(0, provider.Waits());
    EXPECT_EQ(0, provider.HookCalls());
}

TEST_F(BlockingProvider, CancelWithoutABlockingCallIsInvalid)
{
    EXPECT_FALSE(SockIsBlocking());
    EXPECT_EQ(SOCKET_ERROR, SockCancelBlockingCall());
    EXPECT_EQ(WSAEINVAL, SockGetLastError());
}

unsigned short g_connectPort; // where the connect case connects to

// Each waiting call on a blocking socket waits in the provider and ends with WSAEINTR when
// cancelled from inside its wait.
TEST_F(BlockingProvider, EveryWaitingCallCanBeCancelled)
{
    struct Case {
        const char *entry;
        SOCKET (*setup)(BlockingProvider *);
        int (*call)(SOCKET);
    };
    const Case cases[] = {
        {"select", [](BlockingProvider *f) { return f->Listener(); },
         [](SOCKET s) {
             fd_set set;
             FD_ZERO(&set);
             FD_SET(s, &set);
             return SockSelect(0, &set, nullptr, nullptr, nullptr);
         }},
        {"accept", [](BlockingProvider *f) { return f->Listener(); },
         [](SOCKET s) { return static_cast<int>(SockAccept(s, nullptr, nullptr)); }},
        {"recv",
         [](BlockingProvider *f) {
             SOCKET peer;
             return f->Connected(&peer);
         },
         [](SOCKET s) {
             char buf[16];
             return SockRecv(s, buf, sizeof(buf), 0);
         }},
        {"recvfrom",
         [](BlockingProvider *f) {
             SOCKET s = f->Track(SockSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
             sockaddr_in a = Loopback(0);
             EXPECT_EQ(0, SockBind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
             return s;
         },
         [](SOCKET s) {
             char buf[16];
             sockaddr_in from;
             int fromLength = sizeof(from);
             return SockRecvFrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from),
                                 &fromLength);
         }},
        {"connect",
         [](BlockingProvider *f) {
             // A listener whose queue is full drops new connection requests: the connect
             // has to wait for a retry.
             unsigned short port = 0;
             SOCKET listener = f->TrackRaw(RawListen(&port));
             listen(listener, 1);
             for (int i = 0; i < 4; i++) {
                 SOCKET c = f->TrackRaw(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
                 u_long one = 1;
                 ioctlsocket(c, FIONBIO, &one);
                 sockaddr_in a = Loopback(port);
                 connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
             }
             Sleep(50);
             g_connectPort = port;
             return f->Track(SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         },
         [](SOCKET s) {
             sockaddr_in a = Loopback(g_connectPort);
             return SockConnect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
         }},
        {"send",
         [](BlockingProvider *f) {
             // The peer never reads: small buffers fill and the rest of the send waits.
             unsigned short port = 0;
             SOCKET listener = f->TrackRaw(RawListen(&port));
             int small = 4096;
             setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&small),
                        sizeof(small));
             SOCKET s = f->Track(SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
             SockSetSockOpt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&small),
                            sizeof(small));
             sockaddr_in a = Loopback(port);
             EXPECT_EQ(0, SockConnect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
             f->TrackRaw(RawAccept(listener, 5000));
             return s;
         },
         [](SOCKET s) {
             std::vector<char> data(16 << 20, 'x');
             return SockSend(s, data.data(), static_cast<int>(data.size()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        SOCKET s = c.setup(this);
        provider.Reset();
        WaitSeen seen;
        provider.SetWaitCallback(RecordWait, &seen);
        int result = c.call(s);
        int error = SockGetLastError();
        provider.SetWaitCallback(nullptr, nullptr);
        EXPECT_EQ(SOCKET_ERROR, result);
        EXPECT_EQ(WSAEINTR, error);
        EXPECT_EQ(1, seen.calls);
        EXPECT_STREQ(c.entry, seen.entry);
        EXPECT_EQ(s, seen.socket);
        EXPECT_TRUE(seen.blocking);
        EXPECT_EQ(0, seen.cancelResult);
        EXPECT_FALSE(SockIsBlocking());
        EXPECT_EQ(1, provider.Waits());
    }
}

TEST_F(BlockingProvider, BlockingRecvWaitsForDataThatArrivesDuringTheWait)
{
    SOCKET peer = INVALID_SOCKET;
    SOCKET s = Connected(&peer);
    provider.Reset();
    PostedAction action;
    action.socket = peer;
    action.run = [](PostedAction *a) { send(a->socket, "abc", 3, 0); };
    Post(&action);
    char buf[8] = {};
    EXPECT_EQ(3, SockRecv(s, buf, sizeof(buf), 0));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(1, provider.Waits());
}

TEST_F(BlockingProvider, BlockingConnectReportsTheOutcomeOfItsWait)
{
    unsigned short port = 0;
    TrackRaw(RawListen(&port));
    struct {
        unsigned short port;
        int result, error;
    } cases[] = {{port, 0, 0}, {ClosedTcpPort(), SOCKET_ERROR, WSAECONNREFUSED}};
    for (auto &c : cases) {
        SOCKET s = Track(SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a = Loopback(c.port);
        EXPECT_EQ(c.result, SockConnect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        if (c.result != 0)
            EXPECT_EQ(c.error, SockGetLastError());
    }
}

TEST_F(BlockingProvider, NonBlockingSocketsPassStraightThrough)
{
    SOCKET peer = INVALID_SOCKET;
    SOCKET s = Connected(&peer);
    provider.Reset();
    char buf[8];
    u_long one = 1, zero = 0;
    ASSERT_EQ(0, SockIoctl(s, FIONBIO, &one));
    EXPECT_EQ(SOCKET_ERROR, SockRecv(s, buf, sizeof(buf), 0));
    EXPECT_EQ(WSAEWOULDBLOCK, SockGetLastError());

    // Asynchronous selection keeps it non-blocking; blocking again needs it cancelled first.
    ASSERT_EQ(0, SockAsyncSelect(s, window.hWnd, WM_APP + 30, FD_READ));
    EXPECT_EQ(SOCKET_ERROR, SockIoctl(s, FIONBIO, &zero));
    EXPECT_EQ(WSAEINVAL, SockGetLastError());
    EXPECT_EQ(SOCKET_ERROR, SockRecv(s, buf, sizeof(buf), 0));
    EXPECT_EQ(WSAEWOULDBLOCK, SockGetLastError());
    EXPECT_EQ(0, provider.Waits());

    ASSERT_EQ(0, SockAsyncSelect(s, window.hWnd, 0, 0));
    EXPECT_EQ(SOCKET_ERROR, SockRecv(s, buf, sizeof(buf), 0)) << "still non-blocking";
    EXPECT_EQ(WSAEWOULDBLOCK, SockGetLastError());
    ASSERT_EQ(0, SockIoctl(s, FIONBIO, &zero));
    WaitSeen seen;
    provider.SetWaitCallback(RecordWait, &seen);
    EXPECT_EQ(SOCKET_ERROR, SockRecv(s, buf, sizeof(buf), 0)) << "blocking again: it waits";
    EXPECT_EQ(WSAEINTR, SockGetLastError());
    EXPECT_EQ(1, seen.calls);
}

TEST_F(BlockingProvider, AcceptedSocketsTakeTheListenersMode)
{
    for (u_long nonBlocking : {0ul, 1ul}) {
        SCOPED_TRACE(nonBlocking);
        provider.Reset();
        unsigned short port = 0;
        SOCKET listener = Listener(&port);
        ASSERT_EQ(0, SockIoctl(listener, FIONBIO, &nonBlocking));
        TrackRaw(RawConnect(port));
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        timeval tv = {5, 0};
        ASSERT_EQ(1, SockSelect(0, &set, nullptr, nullptr, &tv));
        SOCKET accepted = Track(SockAccept(listener, nullptr, nullptr));
        ASSERT_NE(INVALID_SOCKET, accepted);
        WaitSeen seen;
        provider.SetWaitCallback(RecordWait, &seen);
        char buf[4];
        EXPECT_EQ(SOCKET_ERROR, SockRecv(accepted, buf, sizeof(buf), 0));
        EXPECT_EQ(nonBlocking ? WSAEWOULDBLOCK : WSAEINTR, SockGetLastError());
        EXPECT_EQ(nonBlocking ? 0 : 1, seen.calls);
        provider.SetWaitCallback(nullptr, nullptr);
    }
}

struct Nested {
    SOCKET socket;
    int timedSelect, timedError, zeroSelect, acceptResult, acceptError;
};

void CALLBACK WaitInsideTheWait(LPCSTR, SOCKET, LPVOID p)
{
    Nested *n = static_cast<Nested *>(p);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(n->socket, &set);
    timeval second = {1, 0}, zero = {0, 0};
    n->timedSelect = SockSelect(0, &set, nullptr, nullptr, &second);
    n->timedError = SockGetLastError();
    FD_ZERO(&set);
    FD_SET(n->socket, &set);
    n->zeroSelect = SockSelect(0, &set, nullptr, nullptr, &zero);
    n->acceptResult = static_cast<int>(SockAccept(n->socket, nullptr, nullptr));
    n->acceptError = SockGetLastError();
    SockCancelBlockingCall();
}

TEST_F(BlockingProvider, ACallThatWouldWaitInsideAWaitIsInProgress)
{
    Nested nested = {Listener(), 0, 0, -2, 0, 0};
    provider.SetWaitCallback(WaitInsideTheWait, &nested);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(nested.socket, &set);
    EXPECT_EQ(SOCKET_ERROR, SockSelect(0, &set, nullptr, nullptr, nullptr));
    EXPECT_EQ(WSAEINTR, SockGetLastError());
    EXPECT_EQ(SOCKET_ERROR, nested.timedSelect);
    EXPECT_EQ(WSAEINPROGRESS, nested.timedError);
    EXPECT_EQ(0, nested.zeroSelect) << "a zero-timeout select does not wait";
    EXPECT_EQ(SOCKET_ERROR, nested.acceptResult);
    EXPECT_EQ(WSAEINPROGRESS, nested.acceptError);
    EXPECT_EQ(1, provider.Waits());
}

struct Inside {
    SOCKET socket;
    int nameResult, nameError, cancelResult;
    BOOL blocking;
};

void CALLBACK CallInsideTheWait(LPCSTR, SOCKET, LPVOID p)
{
    Inside *in = static_cast<Inside *>(p);
    sockaddr_in a;
    int length = sizeof(a);
    in->nameResult = SockGetSockName(in->socket, reinterpret_cast<sockaddr *>(&a), &length);
    in->nameError = SockGetLastError();
    in->blocking = SockIsBlocking();
    in->cancelResult = SockCancelBlockingCall();
}

TEST_F(BlockingProvider, StrictModeRefusesEveryOtherCallInsideAWait)
{
    Inside inside = {Listener(), 0, 0, -2, FALSE};
    provider.Strict(TRUE);
    provider.SetWaitCallback(CallInsideTheWait, &inside);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(inside.socket, &set);
    EXPECT_EQ(SOCKET_ERROR, SockSelect(0, &set, nullptr, nullptr, nullptr));
    EXPECT_EQ(WSAEINTR, SockGetLastError());
    EXPECT_EQ(SOCKET_ERROR, inside.nameResult);
    EXPECT_EQ(WSAEINPROGRESS, inside.nameError);
    EXPECT_TRUE(inside.blocking);
    EXPECT_EQ(0, inside.cancelResult);
    sockaddr_in a;
    int length = sizeof(a);
    EXPECT_EQ(0, SockGetSockName(inside.socket, reinterpret_cast<sockaddr *>(&a), &length))
        << "outside the wait";
}

TEST_F(BlockingProvider, InjectedResetEndsAWaitingRecv)
{
    SOCKET peer = INVALID_SOCKET;
    SOCKET s = Connected(&peer);
    PostedAction action;
    action.socket = s;
    action.provider = &provider;
    action.run = [](PostedAction *a) { a->result = a->provider->ResetSocket(a->socket); };
    Post(&action);
    char buf[8];
    EXPECT_EQ(SOCKET_ERROR, SockRecv(s, buf, sizeof(buf), 0));
    EXPECT_EQ(WSAECONNRESET, SockGetLastError());
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_CONNECTION_RESET, InetGetLastError());
    EXPECT_TRUE(action.result);
    // Once only: the connection itself is still there.
    send(peer, "z", 1, 0);
    EXPECT_EQ(1, SockRecv(s, buf, sizeof(buf), 0));
}

TEST_F(BlockingProvider, FaultsFailTheChosenCallOnly)
{
    SOCKET s = Listener();
    provider.Reset();
    ASSERT_TRUE(provider.FailCall("getsockname", 2, WSAENETDOWN));
    sockaddr_in a;
    int results[3], errors[3];
    for (int i = 0; i < 3; i++) {
        int length = sizeof(a);
        g_socketApi.WSASetLastError(0);
        results[i] = SockGetSockName(s, reinterpret_cast<sockaddr *>(&a), &length);
        errors[i] = SockGetLastError();
    }
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(SOCKET_ERROR, results[1]);
    EXPECT_EQ(WSAENETDOWN, errors[1]);
    EXPECT_EQ(0, results[2]);
    EXPECT_EQ(3, provider.CallCount("getsockname"));

    // A refused socket reaches the library's error; the next one is made.
    ASSERT_TRUE(provider.RefuseNextSocket(WSAEMFILE));
    EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(IPPROTO_TCP));
    EXPECT_EQ(MapErrorCode(WSAEMFILE), InetGetLastError());
    SOCKET made = CreateSocketRecord(IPPROTO_TCP);
    EXPECT_NE(INVALID_SOCKET, made);
    ReleaseSocketRecord(made);

    // Would-block on a blocking socket: the call fails at once, without waiting.
    SOCKET peer = INVALID_SOCKET;
    SOCKET c = Connected(&peer);
    provider.Reset();
    ASSERT_TRUE(provider.WouldBlockNext("recv"));
    char buf[4];
    EXPECT_EQ(SOCKET_ERROR, SockRecv(c, buf, sizeof(buf), 0));
    EXPECT_EQ(WSAEWOULDBLOCK, SockGetLastError());
    EXPECT_EQ(0, provider.Waits());

    // Names that are not entries, entries that cannot fail.
    EXPECT_FALSE(provider.FailCall("nosuch", 1, WSAENETDOWN));
    EXPECT_FALSE(provider.FailCall("htons", 1, WSAENETDOWN));
    EXPECT_FALSE(provider.FailCall("WSAGetLastError", 1, WSAENETDOWN));
    EXPECT_EQ(-1, provider.CallCount("nosuch"));
}

TEST_F(BlockingProvider, ShortSendsTakeAtMostTheLimit)
{
    SOCKET peer = INVALID_SOCKET;
    SOCKET s = Connected(&peer);
    provider.ShortSends(3);
    EXPECT_EQ(3, SockSend(s, "abcdef", 6, 0));
    provider.ShortSends(0);
    EXPECT_EQ(2, SockSend(s, "gh", 2, 0));
    char buf[8] = {};
    EXPECT_EQ(5, RawRecvAll(peer, buf, 5, 5000));
    EXPECT_STREQ("abcgh", buf);
}

TEST_F(BlockingProvider, CallsAreCountedPerEntryAndResetClearsThem)
{
    SOCKET s = Listener();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {0, 0};
    SockSelect(0, &set, nullptr, nullptr, &tv);
    SockSelect(0, &set, nullptr, nullptr, &tv);
    EXPECT_EQ(1, provider.CallCount("socket"));
    EXPECT_EQ(1, provider.CallCount("bind"));
    EXPECT_EQ(1, provider.CallCount("listen"));
    EXPECT_EQ(2, provider.CallCount("select"));
    EXPECT_EQ(0, provider.CallCount("recv"));
    EXPECT_GE(provider.CallCount(nullptr), 6);
    provider.Reset();
    EXPECT_EQ(0, provider.CallCount("select"));
    EXPECT_EQ(0, provider.CallCount(nullptr));
}

TEST_F(BlockingProvider, TheLibraryBindsEveryEntryFromTheProvider)
{
    HMODULE module = reinterpret_cast<HMODULE>(g_providerModule);
    EXPECT_EQ(provider.module, module);
    static const struct {
        const char *name;
        unsigned flags;
    } rows[] = {
#define X(entry, primitive, kind, result, params, args, missing, flags) {#entry, flags},
        PROVIDER_CALLS(X)
#undef X
    };
    const FARPROC *entries = reinterpret_cast<const FARPROC *>(&g_socketApi);
    for (int i = 0; i < SOCKET_API_COUNT; i++) {
        SCOPED_TRACE(rows[i].name);
        FARPROC exported = GetProcAddress(module, rows[i].name);
        EXPECT_NE(nullptr, exported);
        if (rows[i].flags & CALL_WS2_32_ONLY) // taken from WS2_32 itself (WSAAccept)
            EXPECT_EQ(GetProcAddress(GetModuleHandleA("WS2_32.DLL"), rows[i].name), entries[i]);
        else
            EXPECT_EQ(exported, entries[i]);
    }
}

typedef FARPROC(WINAPI *SetHookProc)(FARPROC);
struct OtherThreadHooks {
    SetHookProc setHook;
    FARPROC first, second;
};

DWORD WINAPI SwapHooksOnThisThread(LPVOID p)
{
    OtherThreadHooks *o = static_cast<OtherThreadHooks *>(p);
    o->first = o->setHook(reinterpret_cast<FARPROC>(BlockingHookPump));
    o->second = o->setHook(o->first);
    return 0;
}

// Hooks belong to a thread; without one (or after unhooking) a wait pumps nothing.
TEST_F(BlockingProvider, TheDefaultHookPumpsNothing)
{
    auto unhook = provider.Entry<int(WINAPI *)()>("WSAUnhookBlockingHook");
    OtherThreadHooks other = {provider.Entry<SetHookProc>("WSASetBlockingHook"), nullptr, nullptr};
    HANDLE thread = CreateThread(nullptr, 0, SwapHooksOnThisThread, &other, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    EXPECT_NE(nullptr, other.first);
    EXPECT_NE(reinterpret_cast<FARPROC>(BlockingHookPump), other.first)
        << "another thread starts with the default hook";
    EXPECT_EQ(reinterpret_cast<FARPROC>(BlockingHookPump), other.second);

    ASSERT_EQ(0, unhook());
    SOCKET listener = Listener();
    PostedAction action;
    Post(&action);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {0, 100000};
    EXPECT_EQ(0, SockSelect(0, &set, nullptr, nullptr, &tv));
    EXPECT_EQ(0, action.runs) << "nothing was dispatched during the wait";
    EXPECT_TRUE(PumpUntil([&] { return action.runs == 1; }, 5000));
    EXPECT_FALSE(action.blockingSeen);
    EXPECT_TRUE(SetBlockingHook(TRUE));
}

} // namespace
