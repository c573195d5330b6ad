// Connections through proxies nobody here wrote (microsocks, dante, tinyproxy, started by
// tests/peers/proxy_servers.py on the loopback) and through small python proxies for the
// faults: every kind reaches its target, by address, by a name only the proxy resolves and
// over IPv6; refusals, wrong credentials and hostile replies fail within the timeout with
// their own errors; event-driven connects report once the tunnel stands; 64 MiB go through
// each kind intact.
#include "library_fixture.h"
#include "test_certificates.h"
#include <stdio.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>

namespace {

struct Proxies : LibraryTest {
    SOCKET control = INVALID_SOCKET;
    std::map<std::string, std::string> peers;

    void SetUp() override
    {
        LibraryTest::SetUp();
        std::string line;
        control = StartPythonPeer("tests/peers/proxy_servers.py", "", &line);
        ASSERT_NE(INVALID_SOCKET, control) << "the proxies did not start";
        peers = PeerLineValues(line);
        for (const char *key : {"echo4", "echo6", "socks5", "socks5auth", "dante", "http",
                                "httpauth", "hsplit", "s5split"})
            ASSERT_NE(0u, Port(key)) << key << " did not start: " << line;
    }
    void TearDown() override
    {
        InetSetProxyA(nullptr, nullptr, 0);
        InetSetProxyA(nullptr, nullptr, INET_PROXY_PROCESS);
        if (control != INVALID_SOCKET)
            closesocket(control);
        LibraryTest::TearDown();
    }
    unsigned short Port(const std::string &key) const
    {
        auto at = peers.find(key);
        return at == peers.end() ? 0 : static_cast<unsigned short>(atoi(at->second.c_str()));
    }
    // "scheme://[credentials@]127.0.0.1:<port of key>"
    std::string Url(const char *scheme, const char *key, const char *credentials = "") const
    {
        return std::string(scheme) + "://" + credentials + "127.0.0.1:" + std::to_string(Port(key));
    }
};

// A line goes to the echo server and comes back.
bool Echoes(SOCKET h, const char *line = "ping\n")
{
    int length = static_cast<int>(strlen(line));
    if (InetWrite(h, line, length) != length)
        return false;
    std::string got;
    for (int i = 0; i < 50 && static_cast<int>(got.size()) < length; i++) {
        char buf[64];
        int n = InetRead(h, buf, length - static_cast<int>(got.size()));
        if (n <= 0)
            return false;
        got.append(buf, n);
    }
    return got == line;
}

TEST_F(Proxies, SettingsAreCheckedKeptAndShownWithoutThePassword)
{
    char text[256];
    EXPECT_EQ(0, InetGetProxyA(text, sizeof(text), 0));
    EXPECT_STREQ("", text);
    ASSERT_EQ(0, InetSetProxyA("socks5h://corv:s3cret%20pass@[::1]:1080", "*.local", 0));
    EXPECT_GT(InetGetProxyA(text, sizeof(text), 0), 0);
    EXPECT_STREQ("socks5h://corv:***@[::1]:1080", text);
    EXPECT_EQ(0, InetGetProxyA(text, sizeof(text), INET_PROXY_PROCESS)) << "the thread's own";

    // Bad text fails with its error and changes nothing.
    for (const char *bad : {"socks5://nowhere", "ftp://h:21", "socks5://h:99999", "direct "}) {
        EXPECT_EQ(INET_ERROR, InetSetProxyA(bad, nullptr, 0)) << bad;
        EXPECT_EQ(LN_ERROR_PROXY_SETTING, InetGetLastError()) << bad;
    }
    EXPECT_GT(InetGetProxyA(text, sizeof(text), 0), 0);
    EXPECT_STREQ("socks5h://corv:***@[::1]:1080", text);
    EXPECT_EQ(INET_ERROR, InetSetProxyA("direct", nullptr, 2));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());

    ASSERT_EQ(0, InetSetProxyW(L"HTTP://proxy.example:3128", nullptr, INET_PROXY_PROCESS));
    wchar_t wide[64];
    EXPECT_GT(InetGetProxyW(wide, 64, INET_PROXY_PROCESS), 0);
    EXPECT_STREQ(L"http://proxy.example:3128", wide);
    EXPECT_EQ(0, InetSetProxyA(nullptr, nullptr, 0)) << "NULL clears";
    EXPECT_EQ(0, InetGetProxyA(text, sizeof(text), 0));
}

// Each kind to the echo servers: by address, by a name the proxy resolves ("localhost", not
// in any host file here), over IPv6, with credentials; a proxy whose replies come a byte at
// a time, and one whose reply is 262 bytes long. A target that speaks first keeps its first
// line: nothing past the proxy's reply is read as the reply.
TEST_F(Proxies, EachKindReachesTheTargetThroughTheProxy)
{
    struct Case {
        std::string proxy;
        const char *host;
        unsigned short port;
    } cases[] = {
        {Url("socks5", "socks5"), "127.0.0.1", Port("echo4")},
        {Url("socks5", "socks5"), "localhost", Port("echo4")}, // resolved here
        {Url("socks5h", "socks5"), "localhost", Port("echo4")},
        {Url("socks5h", "socks5"), "::1", Port("echo6")},
        {Url("socks5h", "socks5auth", "corv:s3cret%20pass@"), "localhost", Port("echo4")},
        {Url("socks5", "dante"), "127.0.0.1", Port("echo4")},
        {Url("socks5h", "dante"), "[::1]", Port("echo6")},
        {Url("socks4a", "dante"), "127.0.0.1", Port("echo4")},
        {Url("socks4a", "s4a", "corv@"), "localhost", Port("echo4")}, // a name, resolved there
        {Url("http", "http"), "localhost", Port("echo4")},
        {Url("http", "http"), "::1", Port("echo6")},
        {Url("http", "httpauth", "corv:s3cret@"), "127.0.0.1", Port("echo4")},
        {Url("socks5h", "s5split"), "localhost", Port("echo4")},
        {Url("socks5h", "s5long"), "127.0.0.1", Port("echo4")},
        {Url("http", "hsplit"), "localhost", Port("echo4")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy + " to " + c.host + ":" + std::to_string(c.port));
        ASSERT_EQ(0, InetSetProxyA(c.proxy.c_str(), nullptr, 0));
        SOCKET h = InetConnectA(c.host, c.port, INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        EXPECT_TRUE(Echoes(h));
        InetDisconnect(h);
    }
    // The request hsplit was sent names the target once, with nothing that was not asked.
    FILE *f = fopen(("Z:" + peers["hsplitlog"]).c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char head[512] = {};
    fread(head, 1, sizeof(head) - 1, f);
    fclose(f);
    std::string target = "localhost:" + std::to_string(Port("echo4"));
    EXPECT_EQ("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", head);

    for (const char *kind : {"socks5", "http"}) {
        ASSERT_EQ(0, InetSetProxyA(Url(kind, kind).c_str(), nullptr, 0));
        SOCKET h = InetConnectA("127.0.0.1", Port("banner4"), INET_PROTOCOL_TCP, 10);
        ASSERT_NE(INVALID_SOCKET, h) << kind << std::hex << " " << InetGetLastError();
        char line[64] = {};
        INT n = sizeof(line);
        EXPECT_TRUE(InetReadLineA(h, line, &n)) << kind;
        EXPECT_STREQ("220 banner first", line) << kind;
        InetDisconnect(h);
    }
}

// Refusals, credentials refused or missing, and proxies that answer something else, cut their
// reply or stall: each connect fails with its error, the stalled ones within their timeout.
TEST_F(Proxies, RefusalsAndHostileProxiesFailWithTheirOwnErrors)
{
    unsigned short echo = Port("echo4");
    struct Case {
        std::string proxy;
        UINT timeout;
        DWORD error;
    } cases[] = {
        {Url("socks5", "s5refuse"), 5, LN_ERROR_PROXY_TARGET_REFUSED},
        {Url("socks5", "s5rules"), 5, LN_ERROR_PROXY_REFUSED},
        {Url("socks5", "s5unreach"), 5, LN_ERROR_PROXY_TARGET_UNREACHABLE},
        {Url("socks5", "s5authfail", "corv:wrong@"), 5, LN_ERROR_INVALID_PROXY_LOGIN},
        {Url("socks5", "s5authfail"), 5, LN_ERROR_PROXY_AUTHENTICATION_REQUIRED},
        {Url("socks5", "socks5auth"), 5, LN_ERROR_PROXY_AUTHENTICATION_REQUIRED},
        {Url("socks5", "socks5auth", "corv:wrong@"), 5, LN_ERROR_INVALID_PROXY_LOGIN},
        {Url("socks5", "s5garbage"), 5, LN_ERROR_PROXY_PROTOCOL},
        {Url("socks5", "s5stall"), 2, LN_ERROR_OPERATION_TIMEOUT},
        {Url("socks4a", "s4reject"), 5, LN_ERROR_PROXY_REFUSED},
        {Url("http", "h403"), 5, LN_ERROR_PROXY_REFUSED},
        {Url("http", "h407"), 5, LN_ERROR_PROXY_AUTHENTICATION_REQUIRED},
        {Url("http", "httpauth"), 5, LN_ERROR_PROXY_AUTHENTICATION_REQUIRED},
        {Url("http", "httpauth", "corv:wrong@"), 5, LN_ERROR_INVALID_PROXY_LOGIN},
        {Url("http", "h502"), 5, LN_ERROR_PROXY_TARGET_UNREACHABLE},
        {Url("http", "hgarbage"), 5, LN_ERROR_PROXY_PROTOCOL},
        {Url("http", "hnostatus"), 5, LN_ERROR_PROXY_PROTOCOL},
        {Url("http", "hhuge"), 5, LN_ERROR_PROXY_PROTOCOL},
        {Url("http", "hstall"), 2, LN_ERROR_OPERATION_TIMEOUT},
        {"socks5://127.0.0.1:" + std::to_string(ClosedTcpPort()), 5, LN_ERROR_CONNECTION_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        ASSERT_EQ(0, InetSetProxyA(c.proxy.c_str(), nullptr, 0));
        DWORD started = GetTickCount();
        EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", echo, INET_PROTOCOL_TCP, c.timeout));
        EXPECT_EQ(c.error, InetGetLastError()) << std::hex << InetGetLastError();
        EXPECT_LT(GetTickCount() - started, (c.timeout + 2) * 1000u);
    }
    // SOCKS4a has no IPv6.
    ASSERT_EQ(0, InetSetProxyA(Url("socks4a", "dante").c_str(), nullptr, 0));
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::1", Port("echo6"), INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_ADDRESS_FAMILY, InetGetLastError());
}

// The order of precedence: the connect's INET_OPTION_DIRECT, then the thread's setting (its
// "direct" too), then the process default; a host its bypass masks match goes direct, and
// datagram handles are refused rather than sent around the proxy.
TEST_F(Proxies, BypassDirectOptionThreadOverProcessAndDatagrams)
{
    std::string dead = "socks5://127.0.0.1:" + std::to_string(ClosedTcpPort());
    unsigned short echo = Port("echo4");
    ASSERT_EQ(0, InetSetProxyA(dead.c_str(), nullptr, INET_PROXY_PROCESS));
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", echo, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, InetGetLastError()) << "the process default holds";
    SOCKET h =
        InetConnectExA("127.0.0.1", echo, INET_PROTOCOL_TCP, 5, INET_OPTION_DIRECT, 0, 0, nullptr);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_TRUE(Echoes(h));
    InetDisconnect(h);
    ASSERT_EQ(0, InetSetProxyA("direct", nullptr, 0));
    h = InetConnectA("127.0.0.1", echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << "the thread's direct over the process default";
    InetDisconnect(h);
    ASSERT_EQ(0, InetSetProxyA(dead.c_str(), "localhost;127.0.0.*", 0));
    h = InetConnectA("127.0.0.1", echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << "a bypassed host goes direct";
    EXPECT_TRUE(Echoes(h));
    InetDisconnect(h);
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::1", Port("echo6"), INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, InetGetLastError()) << "one it does not match";

    EXPECT_EQ(INVALID_SOCKET, InetConnectA("::1", 53, INET_PROTOCOL_UDP, 5));
    EXPECT_EQ(LN_ERROR_PROXY_DATAGRAMS, InetGetLastError());
    h = InetConnectExA("127.0.0.1", 53, INET_PROTOCOL_UDP, 5, INET_OPTION_DIRECT, 0, 0, nullptr);
    EXPECT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    InetDisconnect(h);
}

// An event-driven connect through a proxy reports INET_EVENT_CONNECT once the tunnel stands,
// the proxy's replies read on the handle's events; its failures and a stalled proxy report
// there too, the handle then released.
TEST_F(Proxies, AnEventDrivenConnectReportsWhenTheTunnelStands)
{
    const UINT kMessage = WM_USER + 12;
    EventRecorder events(kMessage);
    ASSERT_NE(nullptr, events.hWnd);
    unsigned short echo = Port("echo4");
    struct Case {
        std::string proxy;
        const char *host;
        UINT timeout;
        DWORD error;
    } cases[] = {
        {Url("socks5h", "socks5auth", "corv:s3cret%20pass@"), "localhost", 10, 0},
        {Url("socks5h", "s5split"), "127.0.0.1", 10, 0},
        {Url("http", "hsplit"), "localhost", 10, 0},
        {Url("http", "http"), "::1", 10, 0},
        {Url("socks5", "s5refuse"), "127.0.0.1", 10, LN_ERROR_PROXY_TARGET_REFUSED},
        {Url("http", "h407"), "127.0.0.1", 10, LN_ERROR_PROXY_AUTHENTICATION_REQUIRED},
        {Url("http", "hstall"), "127.0.0.1", 2, LN_ERROR_OPERATION_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy + " to " + c.host);
        ASSERT_EQ(0, InetSetProxyA(c.proxy.c_str(), nullptr, 0));
        unsigned short port = strchr(c.host, ':') ? Port("echo6") : echo;
        SOCKET h =
            InetAsyncConnectA(c.host, port, INET_PROTOCOL_TCP, c.timeout, events.hWnd, kMessage);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, (c.timeout + 3) * 1000));
        EXPECT_EQ(LOWORD(c.error), events.Find(h, INET_EVENT_CONNECT)->error());
        EXPECT_EQ(0u, events.Count(h, INET_EVENT_READ)) << "no proxy reply reaches the caller";
        events.messages.clear();
        if (c.error) {
            EXPECT_FALSE(InetIsConnected(h));
            EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError()) << "released";
            continue;
        }
        EXPECT_TRUE(InetIsConnected(h));
        EXPECT_EQ(0, InetDisableEvents(h));
        EXPECT_TRUE(Echoes(h));
        InetDisconnect(h);
    }
}

// TLS with the target inside the tunnel: the server name sent and the certificate checked
// are the target's ("localhost", which the proxy resolves), never the proxy's.
TEST_F(Proxies, TlsGoesThroughTheTunnelToTheTarget)
{
    TestCertificates *set = TestCertificates::Get();
    ASSERT_NE(nullptr, set) << TestCertificates::Error();
    TlsServer server("localhost");
    ASSERT_NE(0, server.port);
    for (const char *kind : {"socks5h", "http"}) {
        ASSERT_EQ(0,
                  InetSetProxyA(Url(kind, kind[0] == 's' ? "socks5" : "http").c_str(), nullptr, 0));
        SOCKET h = InetConnectExA("localhost", server.port, INET_PROTOCOL_TCP, 10,
                                  INET_OPTION_SECURE, 0, 0, nullptr);
        ASSERT_NE(INVALID_SOCKET, h) << kind << std::hex << " " << InetGetLastError();
        SECURITYINFOA info = {};
        info.dwSize = sizeof(info);
        ASSERT_TRUE(InetGetSecurityInformationA(h, &info));
        EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), info.dwCertStatus) << kind;
        // The server sends each line back reversed.
        char line[16] = {};
        INT n = sizeof(line);
        EXPECT_TRUE(InetWriteLineA(h, "hello", nullptr)) << kind;
        EXPECT_TRUE(InetReadLineA(h, line, &n)) << kind;
        EXPECT_STREQ("olleh", line) << kind;
        InetDisconnect(h);
    }
}

// 64 MiB each way through each kind: sent by the target and checked here, then sent from
// here and checked by the target.
TEST_F(Proxies, SixtyFourMebibytesGoThroughEachKindIntact)
{
    const unsigned kSize = 64u << 20;
    std::vector<unsigned char> block(1 << 16);
    for (const char *proxyKind : {"socks5", "socks4a", "http"}) {
        const char *key = proxyKind[5] == '4' ? "dante" : proxyKind;
        ASSERT_EQ(0, InetSetProxyA(Url(proxyKind, key).c_str(), nullptr, 0));
        for (bool fromTarget : {true, false}) {
            SCOPED_TRACE(std::string(proxyKind) + (fromTarget ? " from the target" : " to it"));
            SOCKET h = InetConnectA("127.0.0.1", Port("bulk4"), INET_PROTOCOL_TCP, 30);
            ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
            std::string command = (fromTarget ? "SEND " : "RECV ") + std::to_string(kSize) + "\n";
            ASSERT_EQ(static_cast<int>(command.size()),
                      InetWrite(h, command.data(), static_cast<int>(command.size())));
            unsigned long long at = 0;
            bool intact = true;
            while (at < kSize) {
                int n;
                if (fromTarget) {
                    n = InetRead(h, reinterpret_cast<char *>(block.data()),
                                 static_cast<int>(block.size()));
                    for (int i = 0; i < n && intact; i++)
                        intact =
                            block[i] == static_cast<unsigned char>((at + i) * 7 + (at + i) / 65536);
                } else {
                    for (size_t i = 0; i < block.size(); i++)
                        block[i] = static_cast<unsigned char>((at + i) * 7 + (at + i) / 65536);
                    n = InetWrite(h, reinterpret_cast<const char *>(block.data()),
                                  static_cast<int>(block.size()));
                }
                if (n <= 0 || !intact)
                    break;
                at += n;
            }
            EXPECT_EQ(kSize, at) << std::hex << InetGetLastError();
            EXPECT_TRUE(intact);
            if (!fromTarget) {
                char line[32] = {};
                INT n = sizeof(line);
                EXPECT_TRUE(InetReadLineA(h, line, &n));
                EXPECT_STREQ("OK", line);
            }
            InetDisconnect(h);
        }
    }
}

} // namespace
