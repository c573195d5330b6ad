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

    // Each plain handle reports TRUE and a record of zeros but for dwSize 72, in both forms,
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
        empty.dwSize = 72;
        EXPECT_EQ(0, memcmp(&empty, &info, sizeof(info))) << h << " " << sizeof(info);
    }
};

TEST_F(SecurityInfo, RecordsAreSeventyTwoBytes)
{
    EXPECT_EQ(72u, sizeof(SECURITYINFOA));
    EXPECT_EQ(72u, sizeof(SECURITYINFOW));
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
    if (secure != INVALID_SOCKET)
        InetDisconnect(secure);
    closesocket(quiet);
    ExpectEmptyRecords();
}

TEST_F(SecurityInfo, ShortOrMissingRecordsAreRefusedAndLeftAlone)
{
    for (DWORD size : {0u, 1u, 40u, 71u}) {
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
    BYTE bytes[104];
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

// Between the short record (72) and the long one (SECURITYINFOEX, 88) a record reads 72;
// from 88 on, 88.
TEST_F(SecurityInfo, ALargerRecordIsClearedWholeAndReadsTheRecordFilled)
{
    for (DWORD size : {80u, 87u}) {
        ExpectLargerRecordCleared<SECURITYINFOA>(tcp, size, 72);
        ExpectLargerRecordCleared<SECURITYINFOW>(tcp, size, 72);
    }
    for (DWORD size : {88u, 100u}) {
        ExpectLargerRecordCleared<SECURITYINFOA>(tcp, size, 88);
        ExpectLargerRecordCleared<SECURITYINFOW>(tcp, size, 88);
    }
}

} // namespace
