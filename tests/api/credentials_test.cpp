// Credentials records made and deleted through the exported functions: their layout, the
// wide form, replacement and deletion.
#include "library_fixture.h"
#include <string.h>

namespace {

using Credentials = LibraryTest;

const DWORD kFixedSize = sizeof(SECURITYCREDENTIALSA); // 40, or 64 on 64 bits

// Where a record's strings lie: packed after the fixed part, in field order, each
// terminated; absent ones null.
template <class Record, class Char>
void ExpectPacked(const Record *r, const Char *const expected[4], size_t (*length)(const Char *))
{
    const Char *const fields[4] = {r->lpszUserName, r->lpszPassword, r->lpszCertStore,
                                   r->lpszCertName};
    const BYTE *next = reinterpret_cast<const BYTE *>(r) + kFixedSize;
    for (int i = 0; i < 4; i++) {
        if (!expected[i]) {
            EXPECT_EQ(nullptr, fields[i]) << "field " << i;
            continue;
        }
        ASSERT_EQ(reinterpret_cast<const Char *>(next), fields[i]) << "field " << i;
        EXPECT_EQ(0, memcmp(expected[i], fields[i], (length(expected[i]) + 1) * sizeof(Char)))
            << "field " << i;
        next += (length(expected[i]) + 1) * sizeof(Char);
    }
}

size_t AnsiLength(const char *s)
{
    return strlen(s);
}
size_t WideLength(const wchar_t *s)
{
    return wcslen(s);
}

TEST_F(Credentials, RecordsPackTheirStringsAfterTheFixedPart)
{
    struct Case {
        const char *strings[4];
    } cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}},
        {{"user", "secret", "MY", "localhost"}},
        {{nullptr, "pfx password", "C:\\certs\\server.pfx", nullptr}},
        {{"", "", "", ""}},
    };
    for (const Case &c : cases) {
        LPSECURITYCREDENTIALSA record = nullptr;
        ASSERT_TRUE(InetCreateSecurityCredentialsA(8, CREDENTIAL_PFXFILE, c.strings[0],
                                                   c.strings[1], c.strings[2], c.strings[3],
                                                   nullptr, &record));
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(kFixedSize, record->dwSize);
        EXPECT_EQ(8u, record->dwProtocol);
        EXPECT_EQ(static_cast<DWORD>(CREDENTIAL_PFXFILE), record->dwOptions);
        EXPECT_EQ(0u, record->dwReserved1);
        EXPECT_EQ(0u, record->dwReserved2);
        ExpectPacked(record, c.strings, AnsiLength);
        InetDeleteSecurityCredentialsA(&record);
        EXPECT_EQ(nullptr, record);
    }
}

TEST_F(Credentials, WideRecordsHoldUtf16Strings)
{
    const wchar_t *strings[4] = {L"user", nullptr, L"MY", L"caf\u00e9"};
    LPSECURITYCREDENTIALSW record = nullptr;
    ASSERT_TRUE(InetCreateSecurityCredentialsW(0, 2, strings[0], strings[1], strings[2], strings[3],
                                               nullptr, &record));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(kFixedSize, record->dwSize);
    EXPECT_EQ(2u, record->dwOptions);
    ExpectPacked(record, strings, WideLength);
    InetDeleteSecurityCredentialsW(&record);
    EXPECT_EQ(nullptr, record);
}

TEST_F(Credentials, CreatingIntoAHeldRecordReplacesItAndNullIsRefused)
{
    LPSECURITYCREDENTIALSA record = nullptr;
    ASSERT_TRUE(
        InetCreateSecurityCredentialsA(0, 0, "first", nullptr, nullptr, nullptr, nullptr, &record));
    ASSERT_TRUE(InetCreateSecurityCredentialsA(0, 0, "second", nullptr, nullptr, nullptr, nullptr,
                                               &record));
    EXPECT_STREQ("second", record->lpszUserName);
    InetDeleteSecurityCredentialsA(&record);

    InetSetLastError(0);
    EXPECT_FALSE(
        InetCreateSecurityCredentialsA(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    InetSetLastError(0);
    EXPECT_FALSE(
        InetCreateSecurityCredentialsW(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());

    // Deleting nothing does nothing.
    InetDeleteSecurityCredentialsA(nullptr);
    LPSECURITYCREDENTIALSW none = nullptr;
    InetDeleteSecurityCredentialsW(&none);
    EXPECT_EQ(nullptr, none);
}

// SSL 2, SSL 3 and PCT are never negotiated: a record that allows nothing else is refused
// before any connection is made, and no handle is left.
TEST_F(Credentials, RecordsAllowingOnlyLegacyProtocolsAreRefused)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    for (DWORD protocols : {1u, 2u, 4u, 7u}) {
        SECURITYCREDENTIALSA record = {};
        record.dwSize = sizeof(record);
        record.dwProtocol = protocols;
        InetSetLastError(0);
        EXPECT_EQ(INVALID_SOCKET, InetConnectExA("127.0.0.1", port, INET_PROTOCOL_TCP, 5,
                                                 INET_OPTION_SECURE, 0, 0, &record))
            << protocols;
        EXPECT_EQ(LN_ERROR_SECURITY_CREDENTIALS, InetGetLastError()) << protocols;
        EXPECT_EQ(protocols, record.dwProtocol);
    }
    // A zero protocol set is written back as TLS, the library's default; nobody answers the
    // hello here, so the handshake itself gives up.
    SECURITYCREDENTIALSA record = {};
    record.dwSize = sizeof(record);
    EXPECT_EQ(INVALID_SOCKET, InetConnectExA("127.0.0.1", port, INET_PROTOCOL_TCP, 1,
                                             INET_OPTION_SECURE, 0, 0, &record));
    EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1), record.dwProtocol);
    closesocket(listener);
}

} // namespace

namespace {

// The first secure calls of a process, made by two threads at once: the one that finds the
// other loading the security provider waits for it instead of failing.
TEST(SecurityProviderLoad, TwoFirstCallsAtOnceBothFindItLoaded)
{
    ASSERT_TRUE(StartLibrary());
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    struct Call {
        unsigned short port;
        HANDLE go;
        DWORD error;
        static DWORD WINAPI Run(LPVOID p)
        {
            Call *c = static_cast<Call *>(p);
            InetInitializeA(nullptr, nullptr);
            WaitForSingleObject(c->go, 10000);
            // Nobody answers the hello: a loaded provider makes the handshake time out.
            SOCKET h = InetConnectExA("127.0.0.1", c->port, INET_PROTOCOL_TCP, 1,
                                      INET_OPTION_SECURE, 0, 0, nullptr);
            c->error = h == INVALID_SOCKET ? InetGetLastError() : 0;
            InetUninitialize();
            return 0;
        }
    };
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Call calls[2] = {{port, go, 1}, {port, go, 1}};
    HANDLE threads[2];
    for (int i = 0; i < 2; i++)
        threads[i] = CreateThread(nullptr, 0, Call::Run, &calls[i], 0, nullptr);
    SetEvent(go);
    WaitForMultipleObjects(2, threads, TRUE, 20000);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, calls[i].error) << "thread " << i;
        CloseHandle(threads[i]);
    }
    CloseHandle(go);
    closesocket(listener);
    StopLibrary();
}

} // namespace
