// The library over the test provider corvsock11.dll, whose own tests are beside it
// (tests/fixtures/wsock11): what the library binds and installs when it starts over a
// Windows Sockets 1.1 provider, and a provider refusal reaching a new record.
#include "provider_fixture.h"
#include <string.h>

namespace {

struct BlockingProvider : ProviderTest {};

TEST_F(BlockingProvider, InitialisationInstallsTheLibraryPumpAsThisThreadsHook)
{
    EXPECT_EQ(1, g_providerStartCount);
    EXPECT_EQ(0x0101, g_library.wsaData.wVersion);
    auto setHook = provider.Entry<FARPROC(WINAPI *)(FARPROC)>("WSASetBlockingHook");
    FARPROC previous = setHook(reinterpret_cast<FARPROC>(BlockingHookPump));
    EXPECT_EQ(reinterpret_cast<FARPROC>(BlockingHookPump), previous);
}

TEST_F(BlockingProvider, TheLibraryBindsEveryEntryFromTheProvider)
{
    HMODULE module = static_cast<HMODULE>(ReadPointer(&g_providerModule));
    EXPECT_EQ(provider.module, module);
    static const struct {
        const char *name;
        unsigned flags;
    } rows[] = {
#define X(entry, primitive, kind, result, params, args, missing, flags) {#entry, flags},
        LIBRARY_PROVIDER_CALLS(X)
#undef X
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == SOCKET_API_COUNT, "one row per entry");
    const FARPROC *entries = reinterpret_cast<const FARPROC *>(&g_socketApi);
    for (int i = 0; i < SOCKET_API_COUNT; i++) {
        SCOPED_TRACE(rows[i].name);
        FARPROC exported = GetProcAddress(module, rows[i].name);
        if (rows[i].flags & CALL_WS2_32_TOO) {
            // A 1.1 provider has no calls of the newer families, and is not WSOCK32: the
            // library has none either, and stays with IPv4.
            EXPECT_EQ(nullptr, exported);
            EXPECT_EQ(nullptr, entries[i]);
            continue;
        }
        EXPECT_NE(nullptr, exported);
        if (rows[i].flags & CALL_WS2_32_ONLY) // taken from WS2_32 itself (WSAAccept)
            EXPECT_EQ(GetProcAddress(GetModuleHandleA("WS2_32.DLL"), rows[i].name), entries[i]);
        else
            EXPECT_EQ(exported, entries[i]);
    }
}

TEST_F(BlockingProvider, ARefusedSocketFailsTheRecordAndTheNextOneIsMade)
{
    ASSERT_TRUE(provider.RefuseNextSocket(WSAEMFILE));
    EXPECT_EQ(INVALID_SOCKET, CreateSocketRecord(IPPROTO_TCP));
    EXPECT_EQ(MapErrorCode(WSAEMFILE), InetGetLastError());
    EXPECT_EQ(0, EnumThreadSockets(nullptr, 0, FALSE));
    SOCKET made = CreateSocketRecord(IPPROTO_TCP);
    EXPECT_NE(INVALID_SOCKET, made);
    ReleaseSocketRecord(made);
}

} // namespace
