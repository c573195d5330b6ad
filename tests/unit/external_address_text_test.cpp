// The text work of the external address discovery, alone: the reply's label, the address
// after it, the proxy-server value and the public address test.
#include "hosts/external_address_text.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

// Runs the two steps in sequence, the label search and then the copy of the text after it.
// "(none)" means the label was missing, while an empty string means it was found with no address
// behind it.
std::string AddressIn(const std::string &reply)
{
    // The length is passed separately, so the search is given a bound and need not rely on a
    // terminator.
    int at = FindAddressLabel(reply.data(), static_cast<unsigned>(reply.size()));
    if (at < 0)
        return "(none)";
    char address[32];
    TakeAddressText(reply.data(), static_cast<unsigned>(reply.size()), at, address,
                    sizeof(address));
    return address;
}

TEST(ExternalAddressText, TheLabelIsFoundWhereverItBegins)
{
    struct Case {
        const char *reply, *address;
    } cases[] = {
        {"External Address: 203.0.113.7\n", "203.0.113.7"},
        {"external address:203.0.113.7", "203.0.113.7"},
        {"HTTP/1.0 200 OK\r\n\r\nEXTERNAL ADDRESS: \t\r\n 198.51.100.1<br>", "198.51.100.1"},
        // A partial copy of the label's own start just before it.
        {"External External Address: 203.0.113.7", "203.0.113.7"},
        {"ExExternal Address: 203.0.113.7", "203.0.113.7"},
        {"External Addres: 203.0.113.7", "(none)"},
        {"", "(none)"},
        {"External Address:", ""},
        {"External Address: not an address", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.address, AddressIn(c.reply)) << c.reply;
}

TEST(ExternalAddressText, TheAddressTextIsCutToItsBuffer)
{
    const char reply[] = "External Address: 203.0.113.7";
    char small[5];
    TakeAddressText(reply, sizeof(reply) - 1, FindAddressLabel(reply, sizeof(reply) - 1), small,
                    sizeof(small));
    EXPECT_STREQ("203.", small);
}

TEST(ExternalAddressText, TheProxyValueNamesTheProxyForThePortsScheme)
{
    struct Case {
        const char *value;
        unsigned port;
        const char *host; // nullptr: no proxy
        unsigned proxyPort;
    } cases[] = {
        {"http=10.0.0.5:8080;ftp=10.0.0.6:21", 80, "10.0.0.5", 8080},
        {"http=10.0.0.5:8080;ftp=10.0.0.6:21", 21, "10.0.0.6", 21},
        {"10.0.0.7:8080", 80, "10.0.0.7", 8080},
        {"10.0.0.7:8080", 70, "10.0.0.7", 8080},
        {"https=10.0.0.8:443", 80, nullptr, 0},
        {"HTTP=proxy.example:3128", 80, "proxy.example", 3128},
        {"http=10.0.0.5:0;10.0.0.9:81", 80, "10.0.0.9", 81},
        {"http=10.0.0.5:65536", 80, nullptr, 0},
        {"http=:8080;http=host:", 80, nullptr, 0},
        {"gopher=g:70;http=h:80", 80, "h", 80},
        {"", 80, nullptr, 0},
        {";;;", 80, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Both outputs are reset for each case, so a result left from the previous one cannot
        // satisfy the checks.
        char host[PROXY_HOST_SIZE] = "untouched";
        unsigned port = 0;
        int found = FindProxyForPort(c.value, c.port, host, &port);
        EXPECT_EQ(c.host != nullptr, found != 0) << c.value << " for " << c.port;
        // Host and port are compared only when a proxy was both expected and found; a mismatch is
        // already reported above.
        if (c.host && found) {
            EXPECT_STREQ(c.host, host) << c.value;
            EXPECT_EQ(c.proxyPort, port) << c.value;
        }
    }
    // A host longer than the record holds is cut to 127 characters.
    std::string value = std::string(300, 'h') + ":8080";
    char host[PROXY_HOST_SIZE];
    unsigned port = 0;
    // ASSERT rather than EXPECT, because host has no initial value and strlen must not read it
    // after a failed search.
    ASSERT_TRUE(FindProxyForPort(value.c_str(), 80, host, &port));
    EXPECT_EQ(127u, strlen(host));
}

TEST(ExternalAddressText, OnlyPublicAddressesCount)
{
    auto address = [](unsigned a, unsigned b, unsigned c, unsigned d) {
        return static_cast<unsigned long>(a | b << 8 | c << 16 |
                                          static_cast<unsigned long>(d) << 24);
    };
    // The 172 cases sit on both sides of the private block: 15 and 32 are public, 16 and 31 are
    // not. The all-zero and all-one values are not public either.
    struct Case {
        unsigned long address;
        // Compared for equality, so a public address must give exactly 1, not just a nonzero
        // value.
        int isPublic;
    } cases[] = {
        {address(203, 0, 113, 7), 1},
        {address(8, 8, 8, 8), 1},
        {address(10, 1, 2, 3), 0},
        {address(127, 0, 0, 1), 0},
        {address(172, 15, 0, 1), 1},
        {address(172, 16, 0, 1), 0},
        {address(172, 31, 9, 9), 0},
        {address(172, 32, 0, 1), 1},
        {address(192, 168, 1, 20), 0},
        {address(192, 169, 0, 1), 1},
        {0, 0},
        {0xFFFFFFFFUL, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.isPublic, IsPublicAddress(c.address)) << std::hex << c.address;
}

} // namespace
