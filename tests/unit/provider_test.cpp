// Binding the sockets provider by name and the primitives' missing-entry results.
#include "core/internal.h"
#include <gtest/gtest.h>

namespace {

struct Attached : ::testing::Test {
    void SetUp() override { LibraryAttach(GetModuleHandleA(nullptr)); }
    void TearDown() override
    {
        while (g_library.initCount > 0)
            InetUninitialize();
    }
};

TEST_F(Attached, WithoutAProviderEveryPrimitiveFailsAsNotInitialised)
{
    ASSERT_EQ(0, InterlockedCompareExchange(&g_providerModule, 0, 0));
    timeval tv = {0, 0};
    EXPECT_EQ(-1, SockSelect(0, nullptr, nullptr, nullptr, &tv));
    EXPECT_EQ(INVALID_SOCKET, SockSocket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(nullptr, SockGetHostByName("localhost"));
    EXPECT_FALSE(SockIsBlocking());
    EXPECT_EQ(10093, SockGetLastError());
    SetErrorFromProvider();
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST_F(Attached, DefaultProviderIsWinsock11WithWsaAcceptFromWs2)
{
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    HMODULE module = reinterpret_cast<HMODULE>(g_providerModule);
    EXPECT_EQ(GetModuleHandleA("WSOCK32.DLL"), module);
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
    EXPECT_EQ(1, g_providerStartCount) << "one release for the whole count";
    EXPECT_EQ(0, g_library.initCount);
}

TEST_F(Attached, ReleaseBelowZeroIsRepairedByTheNextStart)
{
    EXPECT_EQ(-1, ProviderRelease());
    EXPECT_EQ(-1, ProviderRelease());
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, nullptr));
    EXPECT_EQ(1, g_providerStartCount);
}

} // namespace
