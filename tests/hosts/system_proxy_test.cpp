// The proxy setting "system": a connect goes through the user's proxy settings as the
// registry holds them (ProxyEnable, ProxyServer, ProxyOverride), an HTTP CONNECT proxy here
// (tests/peers/proxy_servers.py's hsplit, which keeps the last request it was sent), unless
// the target is in the bypass list or the settings are off. Datagrams go direct: the user's
// web proxy never took them. The cases share the settings' registry values, so they run one
// at a time with the other hosts tests.
#include "internet_settings.h"
#include "library_fixture.h"
#include <stdio.h>
#include <map>
#include <string>

namespace {

struct SystemProxy : LibraryTest {
    SOCKET control = INVALID_SOCKET;
    std::map<std::string, std::string> peers;

    void SetUp() override
    {
        RemoveUserProxy();
        LibraryTest::SetUp();
        std::string line;
        control = StartPythonPeer("tests/peers/proxy_servers.py", "", &line);
        ASSERT_NE(INVALID_SOCKET, control) << "the proxies did not start";
        peers = PeerLineValues(line);
        ASSERT_NE("0", peers["hsplit"]);
        ASSERT_EQ(0, InetSetProxyA("system", nullptr, 0));
    }
    void TearDown() override
    {
        InetSetProxyA(nullptr, nullptr, 0);
        if (control != INVALID_SOCKET)
            closesocket(control);
        LibraryTest::TearDown();
        RemoveUserProxy();
    }
    // The request line hsplit last received, "" when none; the log is emptied for the next.
    std::string LastRequestLine()
    {
        std::string path = "Z:" + peers["hsplitlog"];
        char line[256] = {};
        if (FILE *f = fopen(path.c_str(), "rb")) {
            fgets(line, sizeof(line), f);
            fclose(f);
        }
        DeleteFileA(path.c_str());
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    bool Reaches(const char *host)
    {
        SOCKET h = InetConnectA(host, static_cast<UINT>(atoi(peers["echo4"].c_str())),
                                INET_PROTOCOL_TCP, 10);
        bool echoed = h != INVALID_SOCKET && InetWrite(h, "x", 1) == 1;
        char c = 0;
        echoed = echoed && InetRead(h, &c, 1) == 1 && c == 'x';
        if (h != INVALID_SOCKET)
            InetDisconnect(h);
        return echoed;
    }
};

TEST_F(SystemProxy, TheUsersProxyCarriesTheConnectUnlessBypassedOrOff)
{
    std::string echo = "localhost:" + peers["echo4"];
    ASSERT_TRUE(SetNumber(kInternetSettingsKey, "ProxyEnable", 1));
    ASSERT_TRUE(SetString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:" + peers["hsplit"]));
    LastRequestLine();
    EXPECT_TRUE(Reaches("localhost"));
    EXPECT_EQ("CONNECT " + echo + " HTTP/1.1", LastRequestLine());

    ASSERT_TRUE(SetString(kInternetSettingsKey, "ProxyOverride", "*.invalid;localhost"));
    EXPECT_TRUE(Reaches("localhost"));
    EXPECT_EQ("", LastRequestLine()) << "a bypassed host goes direct";
    EXPECT_TRUE(Reaches("127.0.0.1"));
    EXPECT_EQ("CONNECT 127.0.0.1:" + peers["echo4"] + " HTTP/1.1", LastRequestLine());

    ASSERT_TRUE(SetNumber(kInternetSettingsKey, "ProxyEnable", 0));
    EXPECT_TRUE(Reaches("127.0.0.1"));
    EXPECT_EQ("", LastRequestLine()) << "settings that are off";

    ASSERT_TRUE(SetNumber(kInternetSettingsKey, "ProxyEnable", 1));
    SOCKET udp = InetConnectA("127.0.0.1", 53, INET_PROTOCOL_UDP, 5);
    EXPECT_NE(INVALID_SOCKET, udp) << std::hex << InetGetLastError();
    InetDisconnect(udp);
}

} // namespace
