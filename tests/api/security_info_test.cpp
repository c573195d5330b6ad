// The security information of handles that are not secure, through the exported functions:
// an empty record before and after the secure channel was loaded, and the record's size
// rules.
#include "library_fixture.h"
#include "listener_connection.h"
#include "security_info.h"
#include <string.h>

namespace {

struct SecurityInfo : LibraryTest {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    SOCKET tcp = INVALID_SOCKET, udp = INVALID_SOCKET, listening = INVALID_SOCKET;

    void SetUp() override
    {
        LibraryTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before handles are made.
        if (HasFatalFailure())
            return;
        tcp = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, tcp) << std::hex << InetGetLastError();
        udp = InetConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5);
        ASSERT_NE(INVALID_SOCKET, udp) << std::hex << InetGetLastError();
        listening = InetListen(INET_ADDRESS_LOOPBACK, 0);
        ASSERT_NE(INVALID_SOCKET, listening) << std::hex << InetGetLastError();
    }
    void TearDown() override
    {
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        LibraryTest::TearDown();
    }

    // Each plain handle reports TRUE and a record of zeros but for dwSize (72, or 80 on 64
    // bits), in both forms,
    // whatever the record held before.
    void ExpectEmptyRecords()
    {
        for (SOCKET h : {tcp, udp, listening}) {
            ExpectEmptyRecord<SECURITYINFOA>(h);
            ExpectEmptyRecord<SECURITYINFOW>(h);
        }
    }
    template <class Info> void ExpectEmptyRecord(SOCKET h)
    {
        Info info;
        memset(&info, 0xCC, sizeof(info));
        info.dwSize = sizeof(info);
        EXPECT_TRUE(GetSecurityInfo(h, &info)) << std::hex << InetGetLastError();
        Info empty = {};
        empty.dwSize = sizeof(SECURITYINFOA);
        EXPECT_EQ(0, memcmp(&empty, &info, sizeof(info))) << h << " " << sizeof(info);
    }
};

TEST_F(SecurityInfo, RecordsAreSeventyTwoBytesOr80On64Bits)
{
    EXPECT_EQ(sizeof(void *) == 8 ? 80u : 72u, sizeof(SECURITYINFOA));
    EXPECT_EQ(sizeof(SECURITYINFOA), sizeof(SECURITYINFOW));
    EXPECT_EQ(sizeof(SECURITYINFOA) + 16, sizeof(SECURITYINFOEXA));
}

TEST_F(SecurityInfo, PlainHandlesReportAnEmptyRecordBeforeAnySecureCall)
{
    ExpectEmptyRecords();
}

TEST_F(SecurityInfo, PlainHandlesReportAnEmptyRecordAfterASecureCall)
{
    // A secure connect to a listener that answers nothing binds the secure channel (and fails
    // its handshake); the plain handles stay plain.
    unsigned short port = 0;
    SOCKET quiet = RawListen(&port);
    SOCKET secure =
        InetConnectExA("127.0.0.1", port, INET_PROTOCOL_TCP, 1, INET_OPTION_SECURE, 0, 0, nullptr);
    // The result is not asserted: the test needs only the attempt, and releases the handle should
    // there be one.
    if (secure != INVALID_SOCKET)
        InetDisconnect(secure);
    closesocket(quiet);
    ExpectEmptyRecords();
}

TEST_F(SecurityInfo, ShortOrMissingRecordsAreRefusedAndLeftAlone)
{
    for (DWORD size : {DWORD(0), DWORD(1), DWORD(40), DWORD(sizeof(SECURITYINFOA) - 1)}) {
        BYTE bytes[100];
        memset(bytes, 0xCC, sizeof(bytes));
        memcpy(bytes, &size, sizeof(size));
        BYTE before[100];
        memcpy(before, bytes, sizeof(bytes));
        InetSetLastError(0);
        EXPECT_FALSE(InetGetSecurityInformationA(tcp, reinterpret_cast<LPSECURITYINFOA>(bytes)));
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << size;
        InetSetLastError(0);
        EXPECT_FALSE(InetGetSecurityInformationW(tcp, reinterpret_cast<LPSECURITYINFOW>(bytes)));
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << size;
        EXPECT_EQ(0, memcmp(before, bytes, sizeof(bytes))) << size;
    }
    InetSetLastError(0);
    EXPECT_FALSE(InetGetSecurityInformationA(tcp, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    InetSetLastError(0);
    EXPECT_FALSE(InetGetSecurityInformationW(tcp, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
}

// A record of dwSize bytes is cleared whole; dwSize then reads the record filled.
template <class Info> void ExpectLargerRecordCleared(SOCKET h, DWORD dwSize, DWORD dwFilled)
{
    BYTE bytes[128];
    memset(bytes, 0xCC, sizeof(bytes));
    DWORD size = dwSize;
    memcpy(bytes, &size, sizeof(size));
    EXPECT_TRUE(GetSecurityInfo(h, reinterpret_cast<Info *>(bytes)));
    memcpy(&size, bytes, sizeof(size));
    EXPECT_EQ(dwFilled, size) << dwSize;
    for (DWORD i = 4; i < dwSize; i++)
        EXPECT_EQ(0, bytes[i]) << "byte " << i;
    for (DWORD i = dwSize; i < sizeof(bytes); i++)
        EXPECT_EQ(0xCC, bytes[i]) << "byte " << i << " is past the record";
}

// Between the short record (72, 80 on 64 bits) and the long one (SECURITYINFOEX, 88 or 96) a
// record reads the short one; from the long one's size on, the long one.
TEST_F(SecurityInfo, ALargerRecordIsClearedWholeAndReadsTheRecordFilled)
{
    const DWORD kShort = sizeof(SECURITYINFOA), kLong = sizeof(SECURITYINFOEXA);
    for (DWORD size : {kShort + 8, kLong - 1}) {
        ExpectLargerRecordCleared<SECURITYINFOA>(tcp, size, kShort);
        ExpectLargerRecordCleared<SECURITYINFOW>(tcp, size, kShort);
    }
    for (DWORD size : {kLong, kLong + 12}) {
        ExpectLargerRecordCleared<SECURITYINFOA>(tcp, size, kLong);
        ExpectLargerRecordCleared<SECURITYINFOW>(tcp, size, kLong);
    }
}

} // namespace
