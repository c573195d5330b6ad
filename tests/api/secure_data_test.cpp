// Data over the client side of the secure channel, against `openssl s_server` on loopback
// (it answers each line with the line reversed): a megabyte each way, a plain connection made
// secure, a secure handle detached, what a handle whose peer was refused still does, and
// records sent whole over a provider that takes a few bytes a send.
#include "library_fixture.h"
#include "provider_fixture.h"
#include "test_certificates.h"
#include "test_provider.h"
#include "tracerec.h"
#include "transfer_support.h"
#include <memory>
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

// A secure handle to the server on port holding plaintext: a line of 999 characters sent,
// whose answer comes as one record, and the first 10 bytes of that read. The handle, or
// INVALID_SOCKET with the failure added.
SOCKET HoldPlaintext(unsigned short port, std::string *answer)
{
    EXPECT_NE(0, port);
    SOCKET h = port ? ConnectSecure(port) : INVALID_SOCKET;
    EXPECT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    std::string sent;
    MakeLines(1, 999, &sent, answer);
    if (h != INVALID_SOCKET && (!WriteAll(h, sent) || ReadCount(h, 10) != answer->substr(0, 10))) {
        ADD_FAILURE() << "no answer to hold";
        InetDisconnect(h);
        h = INVALID_SOCKET;
    }
    return h;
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

// An event-driven secure handle never waits to write: while the server's answers back up
// (nothing is read here until a write is refused) the socket fills, the records a write
// encrypted wait for room, the next write is refused at once with the would-block error, and
// a write event comes once they are gone. Every byte arrives, in order.
TEST_F(SecureData, AnEventDrivenWriteNeverWaitsAndItsRecordsGoOutWhole)
{
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    EventLog log;
    ASSERT_NE(nullptr, log.window);
    SOCKET h =
        InetAsyncConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10, INET_OPTION_SECURE, 0,
                            0, nullptr, log.window, EventLog::kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(log.WaitFor(h, INET_EVENT_CONNECT, 15000));
    std::string sent, answer, got;
    MakeLines(8192, 1023, &sent, &answer);
    auto readWhatCame = [&] {
        char buf[16384];
        for (int calls = 0; calls < 1000; calls++) {
            INT r = InetRead(h, buf, sizeof(buf));
            if (r <= 0)
                return;
            got.append(buf, static_cast<size_t>(r));
        }
    };
    size_t taken = 0;
    int refused = 0;
    DWORD slowest = 0;
    DWORD deadline = GetTickCount() + 60000;
    while (taken < sent.size() && GetTickCount() < deadline) {
        DWORD start = GetTickCount();
        INT r = InetWrite(h, sent.data() + taken, static_cast<INT>(sent.size() - taken));
        DWORD spent = GetTickCount() - start;
        slowest = spent > slowest ? spent : slowest;
        if (r > 0) {
            taken += static_cast<size_t>(r);
            continue;
        }
        ASSERT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
        ++refused;
        log.Clear();
        readWhatCame();
        log.WaitFor(h, INET_EVENT_WRITE, 200);
    }
    EXPECT_EQ(sent.size(), taken);
    EXPECT_GT(refused, 0) << "the socket never filled: the case was not reached";
    EXPECT_LT(slowest, 1000u) << "a write waited";
    while (got.size() < answer.size() && GetTickCount() < deadline) {
        readWhatCame();
        PumpFor(20);
    }
    EXPECT_TRUE(got == answer) << "the answer differs: " << got.size() << " of " << answer.size();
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

// A handle whose handshake failed, its peer's certificate refused or its peer speaking no
// TLS at all, stays secure and failed: a second enable does not pass for a handshake, and
// no data, encrypted or clear, goes to that peer or comes from it until it is released.
TEST_F(SecureData, AFailedHandshakeLeavesTheHandleFailed)
{
    struct Case {
        const char *peer; // a certificate of the set for s_server, or nullptr: no TLS
        DWORD error;
    };
    const Case cases[] = {
        {"othername", LN_ERROR_SECURITY_CERTIFICATE},
        {"selfsigned", LN_ERROR_SECURITY_CERTIFICATE},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer ? c.peer : "no TLS");
        std::unique_ptr<TlsServer> server;
        SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET, h = INVALID_SOCKET;
        if (c.peer) {
            server = std::make_unique<TlsServer>(c.peer);
            ASSERT_NE(0, server->port);
            h = InetConnectA("localhost", server->port, INET_PROTOCOL_TCP, 10);
        } else {
            // A peer that answers the hello with an HTTP error and ends its side, as a plain
            // server would.
            unsigned short port = 0;
            listener = RawListen(&port);
            h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 10);
            peer = RawAccept(listener, 5000);
            ASSERT_NE(INVALID_SOCKET, peer);
            const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            ASSERT_EQ(static_cast<int>(sizeof(answer) - 1),
                      send(peer, answer, sizeof(answer) - 1, 0));
            shutdown(peer, SD_SEND);
        }
        ASSERT_NE(INVALID_SOCKET, h);
        EXPECT_EQ(INET_ERROR, InetEnableSecurityA(h, 0, nullptr));
        DWORD error = InetGetLastError();
        if (c.error)
            EXPECT_EQ(c.error, error) << std::hex << error;
        EXPECT_NE(0u, error);
        EXPECT_EQ(INET_ERROR, InetEnableSecurityA(h, 0, nullptr)) << "a second enable passed";
        EXPECT_EQ(error, InetGetLastError());
        char buf[8];
        EXPECT_EQ(INET_ERROR, InetWrite(h, "secret\n", 7));
        EXPECT_EQ(error, InetGetLastError());
        EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
        EXPECT_EQ(error, InetGetLastError());
        EXPECT_EQ(INET_ERROR, InetDisableSecurity(h, 0)) << "back to clear text after a failure";
        EXPECT_EQ(error, InetGetLastError());
        EXPECT_EQ(INET_ERROR, InetWrite(h, "secret\n", 7));
        if (peer != INVALID_SOCKET) {
            std::string got(4096, 0);
            int n = RawRecvAll(peer, got.data(), static_cast<int>(got.size()), 500);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            EXPECT_EQ(std::string::npos, got.find("secret")) << "clear text reached the peer";
            closesocket(peer);
            closesocket(listener);
        }
        EXPECT_EQ(0, InetAbortConnection(h));
    }
}

// Going back to clear text after the sending side was shut: no close-notify can go, so none
// is sent, the call succeeds, and the plaintext decrypted before is still read first.
TEST_F(SecureData, DisableAfterAWriteShutdownKeepsThePlaintextHeld)
{
    TlsServer server("localhost");
    std::string answer;
    SOCKET h = HoldPlaintext(server.port, &answer);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_EQ(0, InetShutdown(h, INET_SHUTDOWN_WRITE)) << std::hex << InetGetLastError();
    InetSetLastError(0x80041234);
    EXPECT_EQ(0, InetDisableSecurity(h, 0)) << std::hex << InetGetLastError();
    DWORD available = 0;
    EXPECT_TRUE(InetIsReadable(h, 0, &available));
    EXPECT_EQ(answer.size() - 10, available);
    EXPECT_EQ(answer.substr(10), ReadCount(h, answer.size() - 10));
    EXPECT_EQ(0, InetDisconnect(h));
}

// Plaintext decrypted and not yet taken is there to be read, whatever the socket says: a
// short read leaves the rest readable at once, and InetRead hands it out without waiting.
TEST_F(SecureData, PlaintextHeldAfterAShortReadIsReadable)
{
    TlsServer server("localhost");
    std::string answer;
    SOCKET h = HoldPlaintext(server.port, &answer);
    ASSERT_NE(INVALID_SOCKET, h);
    std::string got = answer.substr(0, 10);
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
