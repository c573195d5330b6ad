// Start-up and shut-down through the exported functions: initialisation counting, the
// options and sizes of INITDATA, the provider module name and DllGetVersion.
#include <corvnet.h>
#include <winsock.h>
#include <gtest/gtest.h>
#include <string.h>

namespace {

// Starts and stops the library directly, without a fixture, and checks what the caller's record
// and the last error hold afterwards. The count of starts belongs to the whole process, so a test
// that starts the library must stop it as often, or the next test begins with it running. The
// record built here is all zeros apart from its size and options, which lets a test tell fields
// the library filled from those it left alone.
INITDATAA AnsiInitData(DWORD options)
{
    INITDATAA data = {};
    data.dwSize = sizeof(data);
    data.dwOptions = options;
    return data;
}

TEST(Lifecycle, RecordSizesMatchTheInterface)
{
    // What a caller's compiler makes of the header: 32-bit, or 64-bit with 8-byte pointers.
    const bool wide = sizeof(void *) == 8;
    EXPECT_EQ(wide ? 168u : 160u, sizeof(INITDATAA));
    EXPECT_EQ(wide ? 296u : 288u, sizeof(INITDATAW));
    EXPECT_EQ(wide ? 64u : 40u, sizeof(SECURITYCREDENTIALSA));
}

TEST(Lifecycle, InitializeFillsTheRecordAndStartsWinsock11)
{
    INITDATAA data = AnsiInitData(INET_INIT_ANYTHREAD | INET_INIT_STARTUP);
    ASSERT_TRUE(InetInitializeA(nullptr, &data));
    EXPECT_EQ(0u, InetGetLastError());
    EXPECT_EQ(4u, data.dwVersionMajor);
    EXPECT_EQ(50u, data.dwVersionMinor);
    EXPECT_EQ(4520u, data.dwVersionBuild);
    // The startup flag is gone from the options once the call returns, and the other flag remains.
    EXPECT_EQ(static_cast<DWORD>(INET_INIT_ANYTHREAD), data.dwOptions);
    EXPECT_EQ(0u, data.dwReserved1);
    EXPECT_STREQ("Corvane Windows Sockets Library", data.szDescription);
    // The field holds the address of the provider's WSADATA as a DWORD, which needs 32-bit
    // pointers. It must not be zero before it is followed, and it is read while the library is
    // still started.
    ASSERT_NE(0u, data.dwReserved2);
    const WSADATA *wsa = reinterpret_cast<const WSADATA *>(data.dwReserved2);
    EXPECT_EQ(0x0101, wsa->wVersion);
    InetUninitialize();
}

TEST(Lifecycle, OptionsWithoutStartupFillTheRecordButStartNothing)
{
    INITDATAA data = AnsiInitData(INET_INIT_ANYTHREAD);
    ASSERT_TRUE(InetInitializeA(nullptr, &data));
    // The call succeeds without a start, so there is no WSADATA to point to and no
    // InetUninitialize to match.
    EXPECT_EQ(0u, data.dwReserved2);
    EXPECT_EQ(4u, data.dwVersionMajor);
    // Not initialised: a handle cannot be made.
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", 7, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST(Lifecycle, WrongRecordSizesAreRefusedAndLeaveTheRecordAlone)
{
    INITDATAA data = AnsiInitData(0);
    // One byte less than the 160 of the ANSI record: the size must match exactly.
    data.dwSize = 159;
    memset(data.szDescription, 'x', 8);
    EXPECT_FALSE(InetInitializeA(nullptr, &data));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_EQ(0u, data.dwVersionMajor);
    EXPECT_EQ('x', data.szDescription[0]);

    INITDATAW wide = {};
    wide.dwSize = sizeof(INITDATAA); // the ANSI size is wrong for the wide form
    EXPECT_FALSE(InetInitializeW(nullptr, &wide));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_EQ(0u, wide.dwVersionMajor);
}

TEST(Lifecycle, WideRecordGetsTheDescriptionInUtf16)
{
    INITDATAW wide = {};
    wide.dwSize = sizeof(wide);
    // The options are zero here and the library still starts, unlike with INET_INIT_ANYTHREAD
    // alone.
    ASSERT_TRUE(InetInitializeExW(nullptr, nullptr, &wide));
    EXPECT_STREQ(L"Corvane Windows Sockets Library", wide.szDescription);
    EXPECT_EQ(4520u, wide.dwVersionBuild);
    EXPECT_NE(0u, wide.dwReserved2);
    InetUninitialize();
}

TEST(Lifecycle, UnknownProviderModuleFailsWithoutTryingTheDefault)
{
    EXPECT_FALSE(InetInitializeExA("nosuchprovider.dll", nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_READY, InetGetLastError());
    EXPECT_FALSE(InetInitializeExW(L"nosuch\u00e9provider.dll", nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_READY, InetGetLastError());
    // Nothing was loaded, so a later default start works.
    EXPECT_TRUE(InetInitializeExA("", nullptr, nullptr));
    // An empty module name selects the default provider just as a null one does, so there is a
    // start to undo.
    InetUninitialize();
}

TEST(Lifecycle, ModuleWithoutWinsockEntriesIsNotReady)
{
    // A module that loads but has no WSAStartup must not be called through a null entry.
    EXPECT_FALSE(InetInitializeExA("kernel32.dll", nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_READY, InetGetLastError());
}

TEST(Lifecycle, InitializationsAreCountedAndTheLastOneReleasesHandles)
{
    ASSERT_TRUE(InetInitializeA(nullptr, nullptr));
    ASSERT_TRUE(InetInitializeA(nullptr, nullptr));
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    InetUninitialize();
    EXPECT_TRUE(InetIsListening(listener)) << "the first of two shut-downs only counts down";
    InetUninitialize();
    // The second stop brings the count from 1 to 0 and the listener goes with it. The error names
    // the handle, not the stopped library.
    EXPECT_FALSE(InetIsListening(listener));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST(Lifecycle, UninitializeWithoutInitializeChangesNothing)
{
    // Any code that a stop would not produce serves here; it must outlast two stops that have no
    // start to match.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    InetUninitialize();
    InetUninitialize();
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // The extra stops must not push the count below zero: from -2, this start would only reach -1.
    ASSERT_TRUE(InetInitializeA(nullptr, nullptr));
    InetUninitialize();
}

TEST(Lifecycle, DllGetVersionChecksItsRecord)
{
    DLLVERSIONINFO info = {};
    EXPECT_EQ(static_cast<HRESULT>(0x80000005L), DllGetVersion(nullptr));
    // The record is five DWORDs, or 20 bytes. A size of 24 is refused and the version fields stay
    // zero, while 20 is accepted below. The library is never started in this test.
    info.cbSize = 24;
    EXPECT_EQ(static_cast<HRESULT>(0x80000003L), DllGetVersion(&info));
    EXPECT_EQ(0u, info.dwMajorVersion);
    info.cbSize = 20;
    EXPECT_EQ(S_OK, DllGetVersion(&info));
    EXPECT_EQ(4u, info.dwMajorVersion);
    EXPECT_EQ(50u, info.dwMinorVersion);
    EXPECT_EQ(4520u, info.dwBuildNumber);
    EXPECT_EQ(1u, info.dwPlatformID);
}

} // namespace
