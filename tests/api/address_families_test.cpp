// Connects to names and literals of either address family, against python servers on the
// IPv6 and IPv4 loopbacks (tests/peers/family_servers.py): every address of a name is tried,
// a stalled first address loses the race to a live second one in about the race delay, and
// the 32-bit queries refuse an IPv6 peer with their own error instead of a wrong address.
#include "library_fixture.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

struct AddressFamilies : LibraryTest {
    SOCKET control = INVALID_SOCKET;
    unsigned short v6 = 0, v4 = 0, stall = 0;
    char hostFile[MAX_PATH] = {};

    void SetUp() override
    {
        LibraryTest::SetUp();
        std::string line;
        control = StartPythonPeer("tests/peers/family_servers.py", "", &line);
        ASSERT_NE(INVALID_SOCKET, control) << "the python servers did not start";
        unsigned a = 0, b = 0, c = 0;
        ASSERT_EQ(3, sscanf(line.c_str(), "v6=%u v4=%u stall=%u", &a, &b, &c)) << line;
        v6 = static_cast<unsigned short>(a);
        v4 = static_cast<unsigned short>(b);
        stall = static_cast<unsigned short>(c);
        // The system's localhost is 127.0.0.1 alone: the names of both families come from a
        // host file of the test's own.
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        snprintf(hostFile, sizeof(hostFile), "%scorvnet-hosts-%lu.txt", folder,
                 GetCurrentProcessId());
        FILE *f = fopen(hostFile, "wb");
        ASSERT_NE(nullptr, f);
        fputs("::1 dual-test\n127.0.0.1 dual-test\n"
              "127.0.0.1 slow-first\n::1 slow-first\n"
              "::1 six-only\n",
              f);
        fclose(f);
        ASSERT_GT(InetSetHostFileA(hostFile), 0) << std::hex << InetGetLastError();
    }
    void TearDown() override
    {
        InetSetHostFileA(nullptr);
        DeleteFileA(hostFile);
        if (control != INVALID_SOCKET)
            closesocket(control);
        LibraryTest::TearDown();
    }
};

// A line goes to the echo server and comes back.
bool Echoes(SOCKET h)
{
    if (InetWrite(h, "ping\n", 5) != 5)
        return false;
    char buf[8] = {};
    int got = 0;
    for (int i = 0; i < 50 && got < 5; i++) {
        int n = InetRead(h, buf + got, 5 - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return strcmp(buf, "ping\n") == 0;
}

TEST_F(AddressFamilies, ANameOfBothFamiliesReachesAServerOfEither)
{
    struct {
        const char *host;
        unsigned short AddressFamilies::*port;
        bool ipv6; // the connection the handle got
    } cases[] = {
        {"dual-test", &AddressFamilies::v6, true},  // the IPv6 address is first, and answers
        {"dual-test", &AddressFamilies::v4, false}, // ::1 refuses, 127.0.0.1 answers
        {"six-only", &AddressFamilies::v6, true},
        {"::1", &AddressFamilies::v6, true},
        {"[::1]", &AddressFamilies::v6, true},
        {"127.0.0.1", &AddressFamilies::v4, false},
        {"::ffff:127.0.0.1", &AddressFamilies::v4, false}, // a v4-mapped literal is IPv4
    };
    for (auto &c : cases) {
        unsigned short port = this->*c.port;
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(port));
        SOCKET h = InetConnectA(c.host, port, INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        EXPECT_TRUE(Echoes(h));
        DWORD address = 0;
        UINT peerPort = 0;
        if (c.ipv6) {
            // No 32-bit address can stand for an IPv6 peer: the query says so.
            EXPECT_EQ(INET_ERROR, InetGetPeerAddress(h, &address, &peerPort));
            EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
            EXPECT_EQ(INET_ERROR, InetGetLocalAddress(h, &address, &peerPort));
            EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
        } else {
            EXPECT_EQ(0, InetGetPeerAddress(h, &address, &peerPort));
            EXPECT_EQ(INET_ADDRESS_LOOPBACK, address);
            EXPECT_EQ(port, peerPort);
        }
        InetDisconnect(h);
    }
}

// The first address of "slow-first" never answers (a listener with a full backlog on
// 127.0.0.1), the second does (::1, the same port): the connect is through it in about the
// race delay of 250 ms, far from the ten seconds of its timeout.
TEST_F(AddressFamilies, AStalledFirstAddressLosesTheRaceToALiveSecond)
{
    DWORD started = GetTickCount();
    SOCKET h = InetConnectA("slow-first", stall, INET_PROTOCOL_TCP, 10);
    DWORD took = GetTickCount() - started;
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_TRUE(Echoes(h));
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(INET_ERROR, InetGetPeerAddress(h, nullptr, nullptr)); // it is the IPv6 one
    InetDisconnect(h);
    // Alone, the stalled address takes the whole (short) timeout.
    started = GetTickCount();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", stall, INET_PROTOCOL_TCP, 2));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    EXPECT_GE(GetTickCount() - started, 1500u);
}

// Both addresses of a name refused: the connect fails as a connect to one refusing address
// does. IPv6 is TCP's alone so far: a datagram handle to an IPv6 literal is refused clearly.
TEST_F(AddressFamilies, FailuresAreTheMostTellingAttemptsAndUdpStaysIpv4)
{
    unsigned short closed = ClosedTcpPort();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", closed, INET_PROTOCOL_TCP, 5));
    DWORD refused = InetGetLastError();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("dual-test", closed, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(refused, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::1", 7, INET_PROTOCOL_UDP, 5));
    EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::", 80, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
}

} // namespace
