// InetMatchHostName: masks and mask lists through both forms, and with resolution the
// host's other form through the real provider (loopback names only).
#include "test_support.h"
#include "transfer_support.h"
#include <corvnet.h>
#include <gtest/gtest.h>
#include <string>

namespace {

std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Both forms must give the same answer.
bool Match(const std::string &host, const std::string &list, BOOL bResolve)
{
    BOOL a = InetMatchHostNameA(host.c_str(), list.c_str(), bResolve);
    BOOL w = InetMatchHostNameW(Wide(host).c_str(), Wide(list).c_str(), bResolve);
    EXPECT_EQ(a != FALSE, w != FALSE) << host << " ~ " << list;
    return a != FALSE;
}

class HostMatch : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(InetInitializeA(nullptr, nullptr)); }
    void TearDown() override { InetUninitialize(); }
};

TEST(HostMatchUninitialized, FailsWithTheError)
{
    InetSetLastError(0);
    EXPECT_FALSE(InetMatchHostNameA("alpha.lan", "*.LAN", FALSE));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
    InetSetLastError(0);
    EXPECT_FALSE(InetMatchHostNameW(L"alpha.lan", L"*.LAN", FALSE));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST_F(HostMatch, MasksAndListsAsGiven)
{
    struct {
        const char *host, *list;
        bool matches;
    } cases[] = {
        {"alpha.lan", "*.LAN", true},
        {"alpha.lan", "ALPHA.?", false},
        {"alpha.lan", "?LPHA.LAN", true},
        {"x.two", "*.ONE;;*.TWO", true},
        {"x.two", "*.ONE; *.TWO", false},
        {"10.1.2.3", "10.1.*", true},
        {"10.1.2.3", "10.1.2.3*", false},
        {"www.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"A.X.B.C", "*.B*", false},
        {"localhost", "127.0.0.*", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.matches, Match(c.host, c.list, FALSE)) << c.host << " ~ " << c.list;
}

TEST_F(HostMatch, EmptyOrNullArgumentsMatchNothingAndRecordNothing)
{
    struct {
        const char *host, *list;
    } cases[] = {{"", "*"}, {nullptr, "*"}, {"x", ""}, {"x", nullptr}};
    for (auto &c : cases) {
        for (BOOL resolve : {FALSE, TRUE}) {
            InetSetLastError(0);
            EXPECT_FALSE(InetMatchHostNameA(c.host, c.list, resolve));
            EXPECT_EQ(0u, InetGetLastError());
        }
    }
    InetSetLastError(0);
    EXPECT_FALSE(InetMatchHostNameA("x", ";;", FALSE));
    EXPECT_EQ(0u, InetGetLastError());
    EXPECT_FALSE(InetMatchHostNameW(nullptr, L"*", FALSE));
    EXPECT_FALSE(InetMatchHostNameW(L"x", nullptr, FALSE));
}

TEST_F(HostMatch, ResolutionTriesTheOtherFormThenTheTextAsGiven)
{
    // The name the provider itself gives 127.0.0.1, asked directly.
    RawStartup();
    unsigned long loopback = htonl(INADDR_LOOPBACK);
    hostent *entry = gethostbyaddr(reinterpret_cast<const char *>(&loopback), 4, AF_INET);
    ASSERT_NE(nullptr, entry);
    std::string loopbackName = entry->h_name;
    ASSERT_FALSE(loopbackName.empty());

    struct {
        const char *host;
        std::string list;
        bool matches;
    } cases[] = {
        {"localhost", "127.0.0.*", true},      // the name's address
        {"localhost", "10.*;127.0.0.1", true}, // a later mask of the list
        {"localhost", "10.*", false},          // neither form matches
        {"localhost", "LOCAL*", true},         // the text as given
        {"127.0.0.1", loopbackName, true},     // the address's name
        {"127.0.0.1", "127.*", true},          // the text as given
        {"127.0.0.1", "10.*", false},          // neither form matches
        {"0.0.0.0", "0.0.0.*", true},          // no name for it: the text as given
        {"0x7f.1", "127.0.0.1", false},        // a name is looked for, not formatted
        // IPv6 text is matched as text, never read as a dotted address ("::1" as 0.0.0.1).
        {"::1", "::1", true},
        {"::1", "0.0.0.1", false},
        {"fe80::1%2", "FE80::*", true},
        {"[::1]", "[::*]", true},
        {"2001:db8::1", "2001:db8:*;10.*", true},
        {"2001:db8::1", "10.*", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.matches, Match(c.host, c.list, TRUE)) << c.host << " ~ " << c.list;
    EXPECT_FALSE(Match("127.0.0.1", loopbackName, FALSE));
}

TEST_F(HostMatch, ArgumentsOfAnyLength)
{
    std::string host(70000, 'a');
    host += ".lan";
    std::string list;
    for (int i = 0; i < 10000; i++)
        list += "?.ONE;";
    EXPECT_FALSE(Match(host, list, FALSE));
    EXPECT_TRUE(Match(host, list + "*.LAN", FALSE));
}

} // namespace

namespace {

// With resolution, the thread's host file answers before the provider, both ways: the name of
// an address and the address of a name it lists.
TEST_F(HostMatch, ResolutionAsksTheThreadsHostFileFirst)
{
    ScratchFile file{"host-match"};
    ASSERT_TRUE(file.Write("10.0.0.5 alpha alpha.example\n"));
    ASSERT_EQ(1, InetSetHostFileA(file.path.c_str()));
    EXPECT_TRUE(InetMatchHostNameA("10.0.0.5", "ALPHA", TRUE));
    EXPECT_TRUE(InetMatchHostNameA("alpha", "10.0.0.*", TRUE));
    EXPECT_FALSE(InetMatchHostNameA("10.0.0.5", "ALPHA", FALSE));
    EXPECT_FALSE(InetMatchHostNameA("alpha", "10.0.0.*", FALSE));
    InetSetHostFileA(nullptr);
}

} // namespace
