// Binding the sockets provider by name and the primitives' missing-entry results.
#include "library_fixture.h"
#include <functional>

namespace {

// Exercises the sockets provider's life from binding to release, and the primitives that call
// through its table. The fixture attaches the library before each test and stops it afterwards,
// but starts no provider: a test that needs one calls InetInitializeExA first. The tests then look
// straight at the shared state, namely g_socketApi, g_traceHooks, the start counts and the last
// error. The last test puts recorders into the hook table to see which primitives report their
// calls.
struct Attached : ::testing::Test {
    void SetUp() override { LibraryAttach(GetModuleHandleA(nullptr)); }
    void TearDown() override { StopLibrary(); }
};

// Nothing has called InetInitializeExA here, so the primitives have no entry to call and must give
// their own failure values.
TEST_F(Attached, WithoutAProviderEveryPrimitiveFailsAsNotInitialised)
{
    ASSERT_EQ(nullptr, ReadPointer(&g_providerModule));
    timeval tv = {0, 0};
    EXPECT_EQ(-1, SockSelect(0, nullptr, nullptr, nullptr, &tv));
    EXPECT_EQ(INVALID_SOCKET, SockSocket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(nullptr, SockGetHostByName("localhost"));
    EXPECT_FALSE(SockIsBlocking());
    // 10093 is WSANOTINITIALISED, which SetErrorFromProvider then turns into the library's own
    // error code.
    EXPECT_EQ(10093, SockGetLastError());
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST_F(Attached, DefaultProviderIsWinsock11WithWsaAcceptFromWs2)
{
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    HMODULE module = static_cast<HMODULE>(ReadPointer(&g_providerModule));
    // GetModuleHandleA finds only modules that are already loaded, so a match shows that the start
    // itself loaded this one.
    EXPECT_EQ(GetModuleHandleA("WSOCK32.DLL"), module);
    // The low byte is the major version and the high byte the minor, so 0x0101 is Winsock 1.1.
    EXPECT_EQ(0x0101, g_library.wsaData.wVersion);
    EXPECT_NE(nullptr, reinterpret_cast<void *>(g_socketApi.socket));
    EXPECT_NE(nullptr, reinterpret_cast<void *>(g_socketApi.WSAAsyncSelect));
    // Wine reports the NT family, version 6.1, and its WSOCK32 loads WS2_32.
    EXPECT_NE(nullptr, reinterpret_cast<void *>(g_socketApi.WSAAccept));
    EXPECT_EQ(1, g_providerStartCount);
}

TEST_F(Attached, ProviderErrorZeroLeavesThePreviousCode)
{
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    // A known code is planted first, because a zero from the provider has to leave it standing and
    // not overwrite it with success.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    g_socketApi.WSASetLastError(0);
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    g_socketApi.WSASetLastError(WSAECONNRESET);
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_CONNECTION_RESET, InetGetLastError());
}

TEST_F(Attached, EveryStartCallsWsaStartupButOnlyTheLastShutDownReleases)
{
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    EXPECT_EQ(2, g_providerStartCount);
    EXPECT_EQ(2, g_library.initCount);
    InetUninitialize();
    EXPECT_EQ(2, g_providerStartCount);
    InetUninitialize();
    // Two starts bring the count to 2, the first shutdown leaves it there, and the last takes off
    // one, so it ends at 1 although initCount is back at 0.
    EXPECT_EQ(1, g_providerStartCount) << "one release for the whole count";
    EXPECT_EQ(0, g_library.initCount);
}

TEST_F(Attached, ReleaseBelowZeroIsRepairedByTheNextStart)
{
    EXPECT_EQ(-1, ProviderRelease());
    // The second release also gives -1, so the result does not sink further with each surplus
    // release.
    EXPECT_EQ(-1, ProviderRelease());
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    // Adding one to a leftover -1 would give 0; the start has to arrive at 1.
    EXPECT_EQ(1, g_providerStartCount);
}

// There is no trace provider (WSATRACE.DLL) on this platform, so these recorders stand in
// for the TX_ entry points it would bind: each notes the provider's result and the
// arguments it was handed, and returns a value of its own.
struct HookRecord {
    int calls = 0;
    uintptr_t result = 0;
    std::vector<uintptr_t> args;
};
// Global because the hooks are plain function pointers and can carry no state of their own; each
// check must reset it before its call.
HookRecord g_hookRecord;
// Differs from every provider result in the table, so the returned value tells whether the hook's
// answer or the provider's came back.
const int kHookResult = 4242;

// The provider's result comes first, then the arguments of the call. Pointers are kept as
// addresses, so a check compares which buffer was passed and not what it holds.
template <typename R, typename... A> R WINAPI RecordingHook(R result, A... args)
{
    g_hookRecord.calls++;
    g_hookRecord.result = (uintptr_t)result;
    g_hookRecord.args = {(uintptr_t)args...};
    return static_cast<R>(kHookResult);
}

// A recorder of the entry's own type, so that the stdcall stack stays balanced.
template <typename R, typename... A> FARPROC RecorderFor(R(WINAPI *)(A...))
{
    // R and A are deduced from the provider entry, and the hook takes one parameter more than that
    // entry: the result in front.
    return reinterpret_cast<FARPROC>(&RecordingHook<R, A...>);
}

// Empties the hook table when the test's scope ends, also when an ASSERT returns early, so no
// recorder stays behind for a later test.
struct TraceHooksCleared {
    ~TraceHooksCleared() { g_traceHooks = TraceHooks(); }
};

TEST_F(Attached, TracedPrimitivesHandResultAndArgumentsToTheirHookOthersDoNot)
{
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    TraceHooksCleared cleared;
    SOCKET s = g_socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    // Nobody listens on this port, so the connect fails and gives the hook a SOCKET_ERROR to
    // record.
    sockaddr_in closed = LoopbackAddress(ClosedTcpPort());
    char name[256];
    u_long available = 0;
    const struct {
        const char *primitive;
        FARPROC *hook;
        FARPROC recorder;
        bool traced;
        uintptr_t providerResult;
        std::vector<uintptr_t> args;
        // Kept as a function so that the primitive runs only after its recorder is in place.
        std::function<uintptr_t()> call;
    } cases[] = {
        {"SockConnect",
         &g_traceHooks.TX_connect,
         RecorderFor(g_socketApi.connect),
         true,
         (uintptr_t)SOCKET_ERROR,
         {s, (uintptr_t)&closed, sizeof(closed)},
         [&] { return SockConnect(s, reinterpret_cast<sockaddr *>(&closed), sizeof(closed)); }},
        {"SockGetHostName",
         &g_traceHooks.TX_gethostname,
         RecorderFor(g_socketApi.gethostname),
         true,
         0,
         {(uintptr_t)name, sizeof(name)},
         [&] { return SockGetHostName(name, sizeof(name)); }},
        {"SockIsBlocking",
         &g_traceHooks.TX_WSAIsBlocking,
         RecorderFor(g_socketApi.WSAIsBlocking),
         true,
         FALSE,
         {},
         [] { return SockIsBlocking(); }},
        {"SockIoctl",
         &g_traceHooks.TX_ioctlsocket,
         RecorderFor(g_socketApi.ioctlsocket),
         false,
         0,
         {},
         [&] { return SockIoctl(s, FIONREAD, &available); }},
        {"SockHtons",
         &g_traceHooks.TX_htons,
         RecorderFor(g_socketApi.htons),
         false,
         0x3412,
         {},
         [] { return SockHtons(0x1234); }},
        {"SockGetLastError",
         &g_traceHooks.TX_WSAGetLastError,
         RecorderFor(g_socketApi.WSAGetLastError),
         false,
         WSAEWOULDBLOCK,
         {},
         [] {
             // Set right before the read, so that no socket call in between can change the
             // provider's last error.
             g_socketApi.WSASetLastError(WSAEWOULDBLOCK);
             return SockGetLastError();
         }},
        {"SockWsaAccept",
         &g_traceHooks.TX_WSAAccept,
         RecorderFor(g_socketApi.WSAAccept),
         false,
         INVALID_SOCKET,
         {},
         [] { return SockWsaAccept(INVALID_SOCKET, nullptr, nullptr, nullptr, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.primitive);
        g_hookRecord = HookRecord();
        *c.hook = c.recorder;
        uintptr_t returned = c.call();
        *c.hook = nullptr;
        if (c.traced) {
            EXPECT_EQ(1, g_hookRecord.calls);
            EXPECT_EQ(c.providerResult, g_hookRecord.result);
            EXPECT_EQ(c.args, g_hookRecord.args);
            EXPECT_EQ((uintptr_t)kHookResult, returned) << "the hook's value is handed on";
        } else {
            // The recorder was installed for these primitives too, so a count of zero shows that
            // they pass their hook by.
            EXPECT_EQ(0, g_hookRecord.calls);
            EXPECT_EQ(c.providerResult, returned);
        }
    }

    // Closing asks getsockopt and calls shutdown on the way, straight to the provider; only
    // the close itself is traced.
    g_hookRecord = HookRecord();
    g_traceHooks.TX_getsockopt = RecorderFor(g_socketApi.getsockopt);
    g_traceHooks.TX_shutdown = RecorderFor(g_socketApi.shutdown);
    g_traceHooks.TX_closesocket = RecorderFor(g_socketApi.closesocket);
    EXPECT_EQ(kHookResult, SockCloseSocket(s));
    // Three recorders are in place, so a traced getsockopt or shutdown would raise this count. The
    // single argument below also fits closesocket alone, since the other two take more.
    EXPECT_EQ(1, g_hookRecord.calls);
    EXPECT_EQ(0u, g_hookRecord.result);
    EXPECT_EQ(std::vector<uintptr_t>{s}, g_hookRecord.args);
}

} // namespace
