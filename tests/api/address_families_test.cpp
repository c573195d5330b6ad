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
    unsigned short v6 = 0, v4 = 0, stall = 0, udp6 = 0;
    char hostFile[MAX_PATH] = {};

    void SetUp() override
    {
        LibraryTest::SetUp();
        std::string line;
        control = StartPythonPeer("tests/peers/family_servers.py", "", &line);
        ASSERT_NE(INVALID_SOCKET, control) << "the python servers did not start";
        unsigned a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(4, sscanf(line.c_str(), "v6=%u v4=%u stall=%u udp6=%u", &a, &b, &c, &d)) << line;
        udp6 = static_cast<unsigned short>(d);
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
// does. Zero addresses are refused for TCP.
TEST_F(AddressFamilies, FailuresAreTheMostTellingAttempts)
{
    unsigned short closed = ClosedTcpPort();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", closed, INET_PROTOCOL_TCP, 5));
    DWORD refused = InetGetLastError();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("dual-test", closed, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(refused, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::", 80, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
}

// Listens on text addresses: "::" takes callers of both families on one handle, "::1" and
// "127.0.0.1" their own loopback only. Each accepted handle names its peer as text, and the
// 32-bit query answers the IPv4 caller (v4-mapped on the IPv6 socket) and refuses the IPv6 one.
TEST_F(AddressFamilies, ListenersOnTextAddressesTakeTheirFamilies)
{
    struct {
        const char *listenOn;
        bool v6Caller, v4Caller; // which loopback callers get through
    } cases[] = {
        {"::", true, true},
        {"::1", true, false},
        {"127.0.0.1", false, true},
        {"0.0.0.0", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.listenOn);
        SOCKET listener = InetListenAtA(c.listenOn, 0);
        ASSERT_NE(INVALID_SOCKET, listener) << std::hex << InetGetLastError();
        char text[64] = {};
        UINT port = 0;
        ASSERT_GT(InetGetLocalEndpointA(listener, text, sizeof(text), &port), 0)
            << std::hex << InetGetLastError();
        EXPECT_STREQ(c.listenOn, text);
        ASSERT_NE(0u, port);
        for (const char *callerHost : {"::1", "127.0.0.1"}) {
            bool v6 = strchr(callerHost, ':') != nullptr;
            bool through = v6 ? c.v6Caller : c.v4Caller;
            SCOPED_TRACE(callerHost);
            SOCKET client = InetConnectA(callerHost, port, INET_PROTOCOL_TCP, 5);
            EXPECT_EQ(through, client != INVALID_SOCKET) << std::hex << InetGetLastError();
            if (client == INVALID_SOCKET)
                continue;
            SOCKET served = InetAcceptExA(listener, 5, 0, nullptr);
            ASSERT_NE(INVALID_SOCKET, served) << std::hex << InetGetLastError();
            char peer[64] = {}, local[64] = {};
            UINT peerPort = 0;
            EXPECT_GT(InetGetPeerEndpointA(served, peer, sizeof(peer), &peerPort), 0);
            EXPECT_STREQ(callerHost, peer);
            EXPECT_GT(InetGetLocalEndpointA(client, local, sizeof(local), nullptr), 0);
            // The client's own end is the served handle's peer, with its port.
            std::string expected =
                v6 ? "[::1]:" + std::to_string(peerPort) : "127.0.0.1:" + std::to_string(peerPort);
            EXPECT_EQ(expected, local);
            DWORD address = 0;
            UINT p = 0;
            if (v6) {
                EXPECT_EQ(INET_ERROR, InetGetPeerAddress(served, &address, &p));
                EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
            } else {
                EXPECT_EQ(0, InetGetPeerAddress(served, &address, &p));
                EXPECT_EQ(INET_ADDRESS_LOOPBACK, address);
                EXPECT_EQ(peerPort, p);
            }
            EXPECT_EQ(5, InetWrite(client, "ping\n", 5));
            char got[8] = {};
            EXPECT_EQ(5, InetRead(served, got, 5));
            EXPECT_STREQ("ping\n", got);
            // The wide form, with the port in the text.
            WCHAR wide[64] = {};
            std::string withPort =
                v6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
            ASSERT_GT(InetGetLocalEndpointW(served, wide, 64, nullptr), 0);
            char narrow[64] = {};
            WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow), nullptr, nullptr);
            EXPECT_EQ(withPort, narrow);
            InetDisconnect(served);
            InetDisconnect(client);
        }
        InetDisconnect(listener);
    }
    EXPECT_EQ(INVALID_SOCKET, InetListenAtA("localhost", 0));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetListenAtA(nullptr, 0));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
    SOCKET listener = InetListenAtW(L"::1", 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    char small[4];
    EXPECT_EQ(INET_ERROR, InetGetLocalEndpointA(listener, small, sizeof(small), nullptr));
    EXPECT_EQ(LN_ERROR_BUFFER_TOO_SMALL, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetGetPeerEndpointA(listener, small, sizeof(small), nullptr));
    EXPECT_EQ(LN_ERROR_NOT_CONNECTED, InetGetLastError());
    InetDisconnect(listener);
}

// A datagram handle to an IPv6 address sends to it and reads its answer; the peer reads as
// text, and the 32-bit forms neither name it nor take a 32-bit destination.
TEST_F(AddressFamilies, DatagramsGoOverIpv6AsOverIpv4)
{
    SOCKET h = InetConnectA("[::1]", udp6, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(4, InetWrite(h, "ping", 4)) << std::hex << InetGetLastError();
        char got[8] = {};
        DWORD from = 0;
        UINT fromPort = 0;
        ASSERT_TRUE(InetIsReadable(h, 5000, nullptr));
        EXPECT_EQ(4, InetReadEx(h, got, sizeof(got), 0, &from, &fromPort));
        EXPECT_STREQ("ping", got);
        EXPECT_EQ(INET_ADDRESS_NONE, from); // no 32-bit address for the IPv6 sender
        EXPECT_EQ(udp6, fromPort);
    }
    char peer[64] = {};
    EXPECT_GT(InetGetPeerEndpointA(h, peer, sizeof(peer), nullptr), 0);
    EXPECT_EQ("[::1]:" + std::to_string(udp6), std::string(peer));
    EXPECT_EQ(INET_ERROR, InetGetPeerAddress(h, nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetWriteEx(h, "x", 1, 0, INET_ADDRESS_LOOPBACK, udp6));
    EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
    InetDisconnect(h);
}

// A connect with an event window tries the addresses in turn on the one handle it gave the
// caller: a refused ::1 is followed by 127.0.0.1 on the same handle (IPv6 socket open to both
// families), a name only the resolver knows ("localhost") is looked up off the thread and
// reached v4-mapped, and when every address refuses, the connect event says so and the
// handle goes.
TEST_F(AddressFamilies, AnEventDrivenConnectTriesTheAddressesInTurn)
{
    const UINT kMessage = WM_USER + 7;
    EventRecorder events(kMessage);
    ASSERT_NE(nullptr, events.hWnd);
    unsigned short closed = ClosedTcpPort();
    struct {
        const char *host;
        unsigned short port;
        const char *peer; // the peer endpoint once connected; null: the connect is refused
    } cases[] = {
        {"dual-test", v6, "[::1]"},     {"dual-test", v4, "127.0.0.1"}, {"six-only", v6, "[::1]"},
        {"localhost", v4, "127.0.0.1"}, {"dual-test", closed, nullptr}, {"six-only", v4, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(c.port));
        SOCKET h = InetAsyncConnectA(c.host, c.port, INET_PROTOCOL_TCP, 10, events.hWnd, kMessage);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 10000));
        UINT error = events.Find(h, INET_EVENT_CONNECT)->error();
        events.messages.clear();
        if (!c.peer) {
            EXPECT_EQ(LOWORD(LN_ERROR_CONNECTION_REFUSED), error);
            EXPECT_FALSE(InetIsConnected(h));
            EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError()) << "the handle is released";
            continue;
        }
        EXPECT_EQ(0u, error);
        EXPECT_TRUE(InetIsConnected(h));
        char peer[64] = {};
        EXPECT_GT(InetGetPeerEndpointA(h, peer, sizeof(peer), nullptr), 0);
        EXPECT_EQ(std::string(c.peer) + ":" + std::to_string(c.port), std::string(peer));
        DWORD address = 0;
        UINT port = 0;
        if (c.peer[0] == '[') {
            EXPECT_EQ(INET_ERROR, InetGetPeerAddress(h, &address, &port));
        } else {
            EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
            EXPECT_EQ(INET_ADDRESS_LOOPBACK, address);
            EXPECT_EQ(0, InetGetLocalAddress(h, &address, &port));
            EXPECT_EQ(INET_ADDRESS_LOOPBACK, address);
        }
        // Events off for the blocking echo.
        EXPECT_EQ(0, InetDisableEvents(h)) << std::hex << InetGetLastError();
        EXPECT_TRUE(Echoes(h));
        InetDisconnect(h);
    }
}

} // namespace
