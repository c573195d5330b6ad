// Data over the client side of the secure channel, against `openssl s_server` on loopback
// (it answers each line with the line reversed): a megabyte each way, a plain connection made
// secure, a secure handle detached, what a handle whose peer was refused still does, and
// records sent whole over a provider that takes a few bytes a send.
#include "library_fixture.h"
#include "provider_fixture.h"
#include "test_certificates.h"
#include "test_provider.h"
#include "tracerec.h"
#include <string>

namespace {

struct SecureData : LibraryTest {
    void SetUp() override
    {
        // The test CA goes into the Root store before anything builds a chain.
        ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
        LibraryTest::SetUp();
    }
};

// Sends text through the library, all of it (bounded in calls).
bool WriteAll(SOCKET h, const std::string &text)
{
    size_t sent = 0;
    for (int calls = 0; sent < text.size() && calls < 10000; calls++) {
        INT r = InetWrite(h, text.data() + sent, static_cast<INT>(text.size() - sent));
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return sent == text.size();
}

// Reads until n bytes have come, the peer closes or a read fails (bounded in calls).
std::string ReadCount(SOCKET h, size_t n)
{
    std::string got;
    char buf[4096];
    for (int calls = 0; got.size() < n && calls < 100000; calls++) {
        size_t want = n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf);
        INT r = InetRead(h, buf, static_cast<INT>(want));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// A secure connection to the test server on localhost, 10 s to make it.
SOCKET ConnectSecure(unsigned short port)
{
    return InetConnectExA("localhost", port, INET_PROTOCOL_TCP, 10, INET_OPTION_SECURE, 0, 0,
                          nullptr);
}

std::string Reversed(std::string line)
{
    return std::string(line.rbegin(), line.rend());
}

// Lines of the given length, each different, and what the server answers to them.
void MakeLines(int count, int length, std::string *sent, std::string *answer)
{
    for (int i = 0; i < count; i++) {
        std::string line;
        for (int j = 0; j < length; j++)
            line += static_cast<char>('a' + (i * 7 + j * 13) % 26);
        *sent += line + "\n";
        *answer += Reversed(line) + "\n";
    }
}

TEST_F(SecureData, ConnectsToATrustedServerAndMovesDataBothWays)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    // A megabyte each way, in lines the server turns round.
    std::string sent, answer;
    MakeLines(1024, 1023, &sent, &answer);
    ASSERT_TRUE(WriteAll(h, sent)) << std::hex << InetGetLastError();
    EXPECT_TRUE(ReadCount(h, answer.size()) == answer) << "the answer differs";
    EXPECT_EQ(0, InetDisconnect(h));
}

// With tracing on, the plaintext each way reaches the trace module as a line and a dump (the
// recording module of the tests stands in for WSATRACE.DLL).
TEST_F(SecureData, PlaintextEachWayIsTracedAsALineAndADump)
{
    ASSERT_NE(nullptr, LoadRecordingTraceModule());
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_HEXDUMP));
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10, INET_OPTION_SECURE,
                              0, 0, nullptr);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(WriteAll(h, "hello\n"));
    EXPECT_EQ("olleh\n", ReadCount(h, 6));
    EXPECT_EQ(0, InetDisconnect(h));
    std::string log = RecordedLog();
    EXPECT_EQ(1, RecordedLines(log, "Write 0 0 Encrypted buffer of 6 bytes")) << log;
    EXPECT_EQ(1, RecordedLines(log, "Write 4 6 68656c6c6f0a")) << log;
    EXPECT_EQ(1, RecordedLines(log, "Write 0 0 Decrypted buffer of 6 bytes")) << log;
    EXPECT_EQ(1, RecordedLines(log, "Write 4 6 6f6c6c65680a")) << log;
}

TEST_F(SecureData, EnablesSecurityOnAnOpenPlainConnection)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = InetConnectA("localhost", server.port, INET_PROTOCOL_TCP, 10);
    ASSERT_NE(INVALID_SOCKET, h);
    InetSetLastError(0x80041234);
    EXPECT_EQ(0, InetEnableSecurityA(h, 0, nullptr)) << std::hex << InetGetLastError();
    EXPECT_EQ(0u, InetGetLastError());
    // Already secure: nothing changes, no second handshake in the middle of the stream.
    EXPECT_EQ(0, InetEnableSecurityA(h, 0, nullptr));
    ASSERT_TRUE(WriteAll(h, "secure\n"));
    EXPECT_EQ("eruces\n", ReadCount(h, 7));
    InetDisconnect(h);
}

// Detaching a secure handle frees its record and security state but tells the peer nothing:
// no close-notify, so the server keeps the connection and sends nothing back.
TEST_F(SecureData, ADetachedSecureHandleSendsNoCloseNotify)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(WriteAll(h, "before\n"));
    EXPECT_EQ("erofeb\n", ReadCount(h, 7));
    EXPECT_TRUE(InetDetachSocket(h, 0));
    EXPECT_EQ(INET_ERROR, InetGetStatus(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    // A close-notify would have the server answer with its own and close within this time.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(h, &readable);
    timeval wait = {1, 0};
    EXPECT_EQ(0, select(0, &readable, nullptr, nullptr, &wait)) << "the server heard an end";
    closesocket(h);
}

// A handle made secure with a peer whose certificate was refused gives that peer no data and
// takes none from it, until it is released.
TEST_F(SecureData, ARefusedPeerGetsNoData)
{
    for (const char *name : {"othername", "selfsigned"}) {
        TlsServer server(name);
        ASSERT_NE(0, server.port) << name;
        SOCKET h = InetConnectA("localhost", server.port, INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, h) << name;
        EXPECT_EQ(INET_ERROR, InetEnableSecurityA(h, 0, nullptr)) << name;
        EXPECT_EQ(LN_ERROR_SECURITY_CERTIFICATE, InetGetLastError()) << name;
        char buf[8];
        EXPECT_EQ(INET_ERROR, InetWrite(h, "data\n", 5)) << name;
        EXPECT_EQ(LN_ERROR_SECURITY_CERTIFICATE, InetGetLastError()) << name;
        EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf))) << name;
        EXPECT_EQ(LN_ERROR_SECURITY_CERTIFICATE, InetGetLastError()) << name;
        EXPECT_EQ(0, InetAbortConnection(h)) << name;
    }
}

// Plaintext decrypted and not yet taken is there to be read, whatever the socket says: a
// short read leaves the rest readable at once, and InetRead hands it out without waiting.
TEST_F(SecureData, PlaintextHeldAfterAShortReadIsReadable)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    std::string sent, answer;
    MakeLines(1, 999, &sent, &answer);
    ASSERT_TRUE(WriteAll(h, sent));
    // The whole answer comes as one record; wait until some of it is here.
    std::string got = ReadCount(h, 10);
    ASSERT_EQ(10u, got.size());
    DWORD available = 0;
    EXPECT_TRUE(InetIsReadable(h, 0, &available));
    EXPECT_GT(available, 0u);
    got += ReadCount(h, answer.size() - 10);
    EXPECT_TRUE(got == answer);
    InetDisconnect(h);
}

// A flush drops what the peer sent, decrypted and held or still on the socket, and leaves
// the stream of records whole: the next exchange reads its own answer and nothing older.
TEST_F(SecureData, FlushDropsThePlaintextHeldAndTheRecordsWaiting)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    std::string sent, answer;
    MakeLines(64, 255, &sent, &answer);
    ASSERT_TRUE(WriteAll(h, sent)) << std::hex << InetGetLastError();
    // Part of the first answer read: the rest of its record is held as plaintext.
    ASSERT_EQ(10u, ReadCount(h, 10).size());
    DWORD available = 0;
    ASSERT_TRUE(InetIsReadable(h, 0, &available));
    EXPECT_EQ(0, InetFlush(h)) << std::hex << InetGetLastError();
    available = 1;
    EXPECT_FALSE(InetIsReadable(h, 0, &available)) << available << " bytes left";
    ASSERT_TRUE(WriteAll(h, "again\n"));
    EXPECT_EQ("niaga\n", ReadCount(h, 6));
    EXPECT_EQ(0, InetDisconnect(h));
}

// A provider that takes at most a few bytes a send: every record still reaches the server
// whole, so the stream stays readable.
struct SecureDataShortSends : ProviderTest {
    void SetUp() override
    {
        ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
        ProviderTest::SetUp();
    }
};

TEST_F(SecureDataShortSends, RecordsGoOutWhole)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    provider.ShortSends(100);
    std::string sent, answer;
    MakeLines(64, 511, &sent, &answer);
    ASSERT_TRUE(WriteAll(h, sent)) << std::hex << InetGetLastError();
    EXPECT_TRUE(ReadCount(h, answer.size()) == answer) << "the answer differs";
    provider.ShortSends(0);
    InetDisconnect(h);
}

} // namespace
