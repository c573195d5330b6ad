// How a secure stream ends, as real peers end it: `openssl s_server -WWW` answers an HTTP/1.0
// request and ends with its close-notify; the reply servers of tls_peer.py end one with it
// and one without (a cut). The close-notify ends the data as a FIN ends a plain handle's, and
// the end stays without the provider being asked again; a cut is told apart, by the stream
// readers' error and by InetGetSecureCloseState.
#include "library_fixture.h"
#include "provider_fixture.h"
#include "test_certificates.h"
#include <string>
#include <vector>

namespace {

const char kRequest[] = "GET /ca.pem HTTP/1.0\r\n\r\n";
const char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

SOCKET ConnectSecure(unsigned short port)
{
    return InetConnectExA("localhost", port, INET_PROTOCOL_TCP, 10, INET_OPTION_SECURE, 0, 0,
                          nullptr);
}

bool SendRequest(SOCKET h)
{
    INT length = static_cast<INT>(sizeof(kRequest) - 1);
    return InetWrite(h, kRequest, length) == length;
}

// What the stream reader gives for everything up to the peer's end: its result, the error
// after it, and the bytes.
struct Outcome {
    INT result;
    DWORD error;
    std::string data;
};

Outcome ReadToEnd(SOCKET h)
{
    std::vector<char> buffer(256 * 1024);
    DWORD length = static_cast<DWORD>(buffer.size());
    InetSetLastError(0);
    INT result = InetReadStream(h, buffer.data(), &length, INET_STREAM_MEMORY, nullptr, 0, 0);
    return {result, InetGetLastError(), std::string(buffer.data(), length)};
}

DWORD CloseState(SOCKET h)
{
    DWORD state = 0xFFFF;
    EXPECT_TRUE(InetGetSecureCloseState(h, &state)) << std::hex << InetGetLastError();
    return state;
}

std::string FileText(const std::string &path)
{
    std::string text;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(f);
    return text;
}

struct SecureEnds : LibraryTest {
    TestCertificates *set = nullptr;
    void SetUp() override
    {
        // The test CA goes into the Root store before anything builds a chain.
        ASSERT_NE(nullptr, set = TestCertificates::Get()) << TestCertificates::Error();
        LibraryTest::SetUp();
    }
};

TEST_F(SecureEnds, AnOpensslCloseNotifyEndsTheBodyAtOnce)
{
    TlsServer server("localhost", nullptr, "-WWW");
    ASSERT_NE(0, server.port);
    SOCKET h = ConnectSecure(server.port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(SECURE_CLOSE_NONE, CloseState(h));
    ASSERT_TRUE(SendRequest(h));
    // Without the end the read would go on until the handle's timeout and fail.
    Outcome o = ReadToEnd(h);
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    std::string file = FileText(set->Path("ca.pem"));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(0u, o.data.find("HTTP/1.0 200 ok")) << o.data.substr(0, 40);
    EXPECT_GE(o.data.size(), file.size());
    EXPECT_EQ(file, o.data.substr(o.data.size() - file.size()));
    EXPECT_EQ(SECURE_CLOSE_NOTIFIED, CloseState(h));
    char c;
    EXPECT_EQ(0, InetRead(h, &c, 1));
    EXPECT_EQ(0, InetDisconnect(h));
}

// The same body ended by each kind of end: every byte reaches the caller either way.
struct EndCase {
    bool clean;
    INT streamResult;
    DWORD streamError;
    DWORD state;
};

TEST_F(SecureEnds, ACleanEndCompletesTheStreamAndACutIsReported)
{
    const EndCase cases[] = {
        {true, 1, 0, SECURE_CLOSE_NOTIFIED},
        {false, 0, LN_ERROR_SECURITY_TRUNCATED, SECURE_CLOSE_TRUNCATED},
    };
    const std::string expected = kHead + TestCertificates::ReplyBody();
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.clean ? "close-notify" : "cut");
        unsigned short port = set->StartReplyServer("localhost", c.clean);
        ASSERT_NE(0, port);
        // The stream readers.
        SOCKET h = ConnectSecure(port);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_TRUE(SendRequest(h));
        Outcome o = ReadToEnd(h);
        EXPECT_EQ(c.streamResult, o.result);
        if (c.streamError)
            EXPECT_EQ(c.streamError, o.error) << std::hex << o.error;
        EXPECT_EQ(expected, o.data);
        EXPECT_EQ(c.state, CloseState(h));
        EXPECT_EQ(0, InetDisconnect(h));
        // Raw reads: the end reads as 0 either way, and the state tells them apart.
        h = ConnectSecure(port);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_TRUE(SendRequest(h));
        std::string raw;
        char buffer[8192];
        INT n = 0;
        for (int calls = 0; calls < 1000 && (n = InetRead(h, buffer, sizeof(buffer))) > 0; calls++)
            raw.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(0, n) << std::hex << InetGetLastError();
        EXPECT_EQ(expected, raw);
        EXPECT_EQ(c.state, CloseState(h));
        EXPECT_EQ(0, InetDisconnect(h));
        set->StopServer(port);
    }
}

TEST_F(SecureEnds, APlainHandleHasNoSecureEnd)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    DWORD state = 0;
    EXPECT_FALSE(InetGetSecureCloseState(listener, &state));
    EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
    EXPECT_FALSE(InetGetSecureCloseState(listener, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_FALSE(InetGetSecureCloseState(INVALID_SOCKET, &state));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    EXPECT_EQ(0, InetDisconnect(listener));
}

// Over the test provider, which counts its calls: once the close-notify has been read, reads
// end at once without a receive.
struct SecureEndsCounted : ProviderTest {
    void SetUp() override
    {
        ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
        ProviderTest::SetUp();
    }
};

TEST_F(SecureEndsCounted, TheEndStaysWithoutAskingTheProviderAgain)
{
    unsigned short port = TestCertificates::Get()->StartReplyServer("localhost", true);
    ASSERT_NE(0, port);
    SOCKET h = ConnectSecure(port);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(SendRequest(h));
    Outcome o = ReadToEnd(h);
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    LONG receives = provider.CallCount("recv");
    LONG selects = provider.CallCount("select");
    char c;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, InetRead(h, &c, 1));
    EXPECT_EQ(receives, provider.CallCount("recv"));
    EXPECT_EQ(selects, provider.CallCount("select"));
    EXPECT_EQ(0, InetDisconnect(h));
    TestCertificates::Get()->StopServer(port);
}

} // namespace
