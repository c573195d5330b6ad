// The conversion of a wide credentials record into the library's ANSI block: fixed part,
// packed strings after it, null strings kept null, short records refused.
#include "core/internal.h"
#include "secure/secure.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

// Checks CredentialsToAnsi, which turns a wide record into a single block on the library heap that
// the caller frees with LibFree. The fixture attaches the library first, since that heap has to
// exist. A test fills a wide record, converts it and compares the strings with those from Ansi,
// which does the code page conversion separately; the main test also walks the block by address.
// Where null or failure is expected, the output pointer starts as junk to show that the call
// clears it.
struct Credentials : ::testing::Test {
    void SetUp() override { LibraryAttach(GetModuleHandleA(nullptr)); }
};

// The ANSI code page form of a wide text, as the conversion should produce it.
std::string Ansi(LPCWSTR wide)
{
    // A length of -1 converts the terminator too, so the result is an ended string; 256 bytes hold
    // the longest text used here with room to spare.
    char buf[256] = {};
    WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, -1, buf, sizeof(buf), nullptr, nullptr);
    return buf;
}

TEST_F(Credentials, NullRecordGivesNull)
{
    LPSECURITYCREDENTIALSA ansi = reinterpret_cast<LPSECURITYCREDENTIALSA>(0x1234);
    // Converting null counts as success, so an error set earlier has to survive the call.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    EXPECT_TRUE(CredentialsToAnsi(nullptr, &ansi));
    EXPECT_EQ(nullptr, ansi);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
}

TEST_F(Credentials, ShortRecordsAreRefused)
{
    // 39 is one byte short of the 40 byte fixed part on 32 bits, and all three sizes are below the
    // 64 of a 64-bit build.
    for (DWORD size : {0u, 36u, 39u}) {
        SECURITYCREDENTIALSW wide = {};
        wide.dwSize = size;
        LPSECURITYCREDENTIALSA ansi = reinterpret_cast<LPSECURITYCREDENTIALSA>(0x1234);
        EXPECT_FALSE(CredentialsToAnsi(&wide, &ansi)) << size;
        EXPECT_EQ(nullptr, ansi) << size;
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << size;
    }
}

TEST_F(Credentials, RecordsAreConvertedWithTheirStringsPackedAfterTheFixedPart)
{
    // Null and empty differ: a null string takes no room, an empty one takes a byte for its
    // terminator. The first row must therefore measure exactly kFixed and the fourth kFixed + 4.
    struct {
        LPCWSTR user, password, store, name;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {L"user", L"secret", L"MY", L"www.example.com"},
        {nullptr, L"pw", nullptr, L"cert"},
        {L"", L"", L"", L""},
        {L"caf\u00e9", nullptr, L"C:\\certs\\\u00e9t\u00e9.pfx", L"\u4e2d\u6587"},
    };
    int row = 0;
    for (auto &c : cases) {
        SECURITYCREDENTIALSW wide = {};
        const DWORD kFixed = sizeof(SECURITYCREDENTIALSA); // 40, or 64 on 64 bits
        wide.dwSize = kFixed + 24; // larger sizes are accepted; the copy holds the fixed part
        wide.dwProtocol = 8;
        wide.dwOptions = 4;
        wide.dwReserved1 = 0x11111111;
        wide.dwReserved2 = 0x22222222;
        wide.dwReserved3 = 0x33333333;
        wide.lpszUserName = const_cast<LPWSTR>(c.user);
        wide.lpszPassword = const_cast<LPWSTR>(c.password);
        wide.lpszCertStore = const_cast<LPWSTR>(c.store);
        wide.lpszCertName = const_cast<LPWSTR>(c.name);
        LPSECURITYCREDENTIALSA ansi = nullptr;
        ASSERT_TRUE(CredentialsToAnsi(&wide, &ansi)) << row;
        ASSERT_NE(nullptr, ansi);
        // The size is rewritten to the fixed part, not copied from the larger value that was
        // passed in.
        EXPECT_EQ(kFixed, ansi->dwSize);
        EXPECT_EQ(8u, ansi->dwProtocol);
        EXPECT_EQ(4u, ansi->dwOptions);
        EXPECT_EQ(0x11111111u, ansi->dwReserved1);
        EXPECT_EQ(0x22222222u, ansi->dwReserved2);
        EXPECT_EQ(0u, ansi->dwReserved3) << "the reserved word is not part of the string area";

        // Present strings follow each other after the fixed part, in field order.
        LPCWSTR given[4] = {c.user, c.password, c.store, c.name};
        LPSTR made[4] = {ansi->lpszUserName, ansi->lpszPassword, ansi->lpszCertStore,
                         ansi->lpszCertName};
        const char *next = reinterpret_cast<const char *>(ansi) + kFixed;
        SIZE_T expectedSize = kFixed;
        for (int i = 0; i < 4; i++) {
            if (!given[i]) {
                EXPECT_EQ(nullptr, made[i]) << row << "/" << i;
                continue;
            }
            // Later positions are counted from this one, so a mismatch ends the test here.
            ASSERT_EQ(next, made[i]) << row << "/" << i;
            std::string text = Ansi(given[i]);
            EXPECT_STREQ(text.c_str(), made[i]) << row << "/" << i;
            next += text.size() + 1;
            expectedSize += text.size() + 1;
        }
        // The block has no slack. The second row needs 5 + 7 + 3 + 16 = 31 bytes after the fixed
        // part, terminators included.
        EXPECT_EQ(expectedSize, HeapSize(GetLibraryHeap(), 0, ansi)) << row;
        LibFree(ansi);
        row++;
    }
}

TEST_F(Credentials, CharactersOutsideTheCodePageBecomeItsDefaultCharacter)
{
    SECURITYCREDENTIALSW wide = {};
    wide.dwSize = sizeof(wide);
    wide.lpszCertName = const_cast<LPWSTR>(L"a\u4e2db");
    LPSECURITYCREDENTIALSA ansi = nullptr;
    ASSERT_TRUE(CredentialsToAnsi(&wide, &ansi));
    ASSERT_NE(nullptr, ansi->lpszCertName);
    // The literal holds for this code page alone; on others the comparison with Ansi below still
    // applies.
    if (GetACP() == 1252) // the code page Wine gives this prefix
        EXPECT_STREQ("a?b", ansi->lpszCertName);
    EXPECT_EQ(Ansi(wide.lpszCertName), ansi->lpszCertName);
    LibFree(ansi);
}

TEST_F(Credentials, NoMemoryIsReported)
{
    SECURITYCREDENTIALSW wide = {};
    wide.dwSize = sizeof(wide);
    wide.lpszUserName = const_cast<LPWSTR>(L"user");
    LPSECURITYCREDENTIALSA ansi = reinterpret_cast<LPSECURITYCREDENTIALSA>(0x1234);
    SetAllocationFault(1);
    EXPECT_FALSE(CredentialsToAnsi(&wide, &ansi));
    // The fault is lifted before the results are examined, so that it covers just the conversion.
    SetAllocationFault(0);
    EXPECT_EQ(nullptr, ansi);
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
}

} // namespace
