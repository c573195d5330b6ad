// IPv6 address text and endpoint text: what the library reads, how it splits a host from its
// port, and the one canonical form it writes.
#include "provider/endpoint_text.h"
#include <gtest/gtest.h>
#include <string.h>
#include <array>
#include <string>

namespace {

// Runs tables of cases through the functions that read and write IPv6 and endpoint text, without a
// socket or a library attach. Parsing goes from text to 16 bytes and a scope, formatting goes
// back, and SplitHostAndPort takes brackets and port off an endpoint so that the host can be
// parsed on its own; one test drives that whole circle. Groups and Endpoint build the expected
// values. Many output buffers start with filler, which shows what a call wrote, what it left alone
// and whether it went past the size it was given.
typedef std::array<unsigned char, 16> Bytes16;

// The eight groups of an address, as they are written, in the bytes that hold them.
Bytes16 Groups(std::initializer_list<unsigned> groups)
{
    // Groups not listed stay zero. The list may hold at most eight, since the eighth already fills
    // bytes 14 and 15.
    Bytes16 bytes = {};
    size_t i = 0;
    for (unsigned g : groups) {
        // The high byte goes first, as on the wire: 0xfe80 becomes FE then 80.
        bytes[2 * i] = static_cast<unsigned char>(g >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(g & 0xFF);
        i++;
    }
    return bytes;
}

EndpointAddress Endpoint(unsigned short family, const Bytes16 &bytes, unsigned long scope)
{
    EndpointAddress address = {};
    address.family = family;
    // All 16 bytes are copied for either family. An IPv4 address sits in the first four, and the
    // rest are zero in the values passed here.
    for (size_t i = 0; i < 16; i++)
        address.bytes[i] = bytes[i];
    address.scope = scope;
    return address;
}

TEST(EndpointText, ParsesIpv6TextToItsBytesAndScope)
{
    struct Case {
        const char *text;
        Bytes16 bytes;
        unsigned long scope;
    } cases[] = {
        {"::", Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"::1", Groups({0, 0, 0, 0, 0, 0, 0, 1}), 0},
        {"1::", Groups({1, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"fe80::1%2", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2},
        {"[::1]", Groups({0, 0, 0, 0, 0, 0, 0, 1}), 0},
        {"[fe80::1%2]", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2},
        {"::ffff:127.0.0.1", Groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 0},
        {"::ffff:0.0.0.0", Groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), 0},
        {"::ffff:255.255.255.255", Groups({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}), 0},
        {"::1.2.3.4", Groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 0},
        {"1:2:3:4:5:6:10.20.30.40", Groups({1, 2, 3, 4, 5, 6, 0x0a14, 0x1e28}), 0},
        {"1:2:3:4:5::0.0.0.0", Groups({1, 2, 3, 4, 5, 0, 0, 0}), 0},
        {"2001:db8::8:800:200c:417a", Groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a}), 0},
        {"2001:0DB8:0000:0000:0008:0800:200C:417A",
         Groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a}), 0},
        {"1:2:3:4:5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8}), 0},
        {"0:0:0:0:0:0:0:0", Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"AbCd:EF01:2345:6789:abcd:ef01:2345:6789",
         Groups({0xabcd, 0xef01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789}), 0},
        {"FFFF:ffff:FfFf:0:0:0:0:1", Groups({0xffff, 0xffff, 0xffff, 0, 0, 0, 0, 1}), 0},
        {"0001:002:03:4::", Groups({1, 2, 3, 4, 0, 0, 0, 0}), 0},
        {"1:2:3:4:5:6:7::", Groups({1, 2, 3, 4, 5, 6, 7, 0}), 0},
        {"::2:3:4:5:6:7:8", Groups({0, 2, 3, 4, 5, 6, 7, 8}), 0},
        {"1:2:3::6:7:8", Groups({1, 2, 3, 0, 0, 6, 7, 8}), 0},
        {"fe80::1%0", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 0},
        {"fe80::1%0000000007", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 7},
        {"fe80::1%4294967295", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 4294967295UL},
        {"::ffff:1.2.3.4%9", Groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), 9},
    };
    for (const Case &c : cases) {
        Bytes16 bytes;
        // The filler shows that zero groups are really written: for "::" all 16 bytes must change
        // from A5 to 0.
        bytes.fill(0xA5);
        // Without a zone the scope must be set to 0, not left at this value.
        unsigned long scope = 12345;
        EXPECT_EQ(1, ParseIpv6Text(c.text, bytes.data(), &scope)) << c.text;
        EXPECT_EQ(c.bytes, bytes) << c.text;
        EXPECT_EQ(c.scope, scope) << c.text;
    }
}

TEST(EndpointText, RefusesEverythingElseAndLeavesTheResultAlone)
{
    const char *cases[] = {
        "", "[", "]", "[]", "[::1", "::1]", "[::1]]", "[[::1]]", "[::1]%2", "[%2]", "%2",
        // IPv4 text is not IPv6 text.
        "127.0.0.1", "0.0.0.0",
        // Colons and groups.
        ":", ":::", ":1::", "1:::2", "1::2::3",
        "::1::", "1:", "1:2:3:4:5:6:7:8:", ":1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "12345::", "::12345", "::g",
        "::-1", "::+1", "::1 ", " ::1", "::1\n", "0x1::", "1.2::",
        // The dotted quad: strict, last, and with room.
        "::01.2.3.4", "::1.2.3.04", "::1.2.3", "::1.2.3.4.5", "::256.1.1.1", "::1.2.3.256",
        "::1.2.3.4:1", "::1.2.3.4::", "::0x1.2.3.4", "::1..2.3", "::1.2.3.", "::.1.2.3",
        "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6::1.2.3.4:5", "1:2:3:4:5:6:7::1.2.3.4", "::1234.1.1.1",
        "::a.1.1.1", "::1.2.3.4 ",
        // The zone: a decimal index of 32 bits at most.
        "::1%", "::1%eth0", "::1%2x", "::1%-2", "::1%+2", "::1%2%3", "::1% 2", "%", "::%",
        "fe80::1%12345678901", "fe80::1%4294967296", "fe80::1%99999999999", "fe80::%1.2.3.4"};
    for (const char *text : cases) {
        Bytes16 bytes;
        bytes.fill(0xA5);
        // Text such as 1:2:3:4:5:6:7 is found to be too short after seven good groups. Comparing
        // with a copy of the filler shows that no part of them reached the caller.
        Bytes16 untouched = bytes;
        unsigned long scope = 12345;
        EXPECT_EQ(0, ParseIpv6Text(text, bytes.data(), &scope)) << '"' << text << '"';
        EXPECT_EQ(untouched, bytes) << text;
        EXPECT_EQ(12345UL, scope) << text;
    }
    Bytes16 bytes;
    unsigned long scope;
    // One of the three pointers is null in each of these calls, and any one of them is enough for
    // a refusal.
    EXPECT_EQ(0, ParseIpv6Text(nullptr, bytes.data(), &scope));
    EXPECT_EQ(0, ParseIpv6Text("::1", nullptr, &scope));
    EXPECT_EQ(0, ParseIpv6Text("::1", bytes.data(), nullptr));
}

TEST(EndpointText, SplitsTheHostFromItsPort)
{
    // Without brackets a single colon starts a port, but two or more make the whole text a host,
    // so 1:2:3:4:5:6:7:8 has no port 8. A port may have up to five digits, leading zeros included:
    // 00080 is 80, while 000080 is refused although its value would fit.
    struct Case {
        const char *text;
        int result;
        const char *host;
        unsigned long port;
        // Keeps an explicit port 0 apart from no port at all; both give a port of 0.
        int hasPort;
    } cases[] = {
        {"[::1]:8080", 1, "::1", 8080, 1},
        {"[::1]", 1, "::1", 0, 0},
        {"::1", 1, "::1", 0, 0},
        {"::", 1, "::", 0, 0},
        {"fe80::1%2", 1, "fe80::1%2", 0, 0},
        {"[fe80::1%2]:80", 1, "fe80::1%2", 80, 1},
        {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8", 0, 0},
        {"example.com:80", 1, "example.com", 80, 1},
        {"127.0.0.1:80", 1, "127.0.0.1", 80, 1},
        {"example.com", 1, "example.com", 0, 0},
        {"[example.com]:443", 1, "example.com", 443, 1},
        {"host:0", 1, "host", 0, 1},
        {"host:65535", 1, "host", 65535, 1},
        {"host:00080", 1, "host", 80, 1},
        {"[::1]:0", 1, "::1", 0, 1},
        // Unbalanced brackets, or something after them other than a port.
        {"[::1", 0, "", 0, 0},
        {"::1]", 0, "", 0, 0},
        {"[::1]]", 0, "", 0, 0},
        {"[[::1]]", 0, "", 0, 0},
        {"[[::1]:80", 0, "", 0, 0},
        {"a]b", 0, "", 0, 0},
        {"a[b]:80", 0, "", 0, 0},
        {"[::1]x", 0, "", 0, 0},
        {"[::1] :80", 0, "", 0, 0},
        {"[::1]::80", 0, "", 0, 0},
        {"[::1]:80:90", 0, "", 0, 0},
        // An empty host.
        {"", 0, "", 0, 0},
        {"[]", 0, "", 0, 0},
        {"[]:80", 0, "", 0, 0},
        {":80", 0, "", 0, 0},
        // A port that is empty, not decimal or too big.
        {"host:", 0, "", 0, 0},
        {"[::1]:", 0, "", 0, 0},
        {"[::1]:http", 0, "", 0, 0},
        {"host:-1", 0, "", 0, 0},
        {"host:+1", 0, "", 0, 0},
        {"host:8 0", 0, "", 0, 0},
        {"host:80 ", 0, "", 0, 0},
        {"host:0x50", 0, "", 0, 0},
        {"host:65536", 0, "", 0, 0},
        {"host:99999", 0, "", 0, 0},
        {"[::1]:123456", 0, "", 0, 0},
        {"host:000080", 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        char host[64];
        // The filler has no terminator, so on a refusal the comparison with an empty host holds
        // just because the call ends the string itself.
        memset(host, 'Z', sizeof host);
        // Port and flag must be overwritten with 0 even when the text is refused. ParseIpv6Text
        // differs: it leaves its results alone on failure.
        unsigned long port = 777;
        int hasPort = 777;
        EXPECT_EQ(c.result, SplitHostAndPort(c.text, host, sizeof host, &port, &hasPort)) << c.text;
        EXPECT_STREQ(c.host, host) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
        EXPECT_EQ(c.hasPort, hasPort) << c.text;
    }
}

TEST(EndpointText, SplitRefusesAHostThatDoesNotFitWithItsTerminator)
{
    struct Case {
        const char *text;
        // The size counts the terminator and applies to the host alone: example.com has 11
        // characters and needs 12, while [::1]:80 needs 4 because brackets and port are not
        // stored.
        size_t cchHost;
        int result;
    } cases[] = {
        {"example.com:80", 12, 1},
        {"example.com:80", 11, 0},
        {"example.com", 12, 1},
        {"example.com", 11, 0},
        {"[::1]:80", 4, 1},
        {"[::1]:80", 3, 0},
        {"::1", 4, 1},
        {"::1", 3, 0},
        {"a", 2, 1},
        {"a", 1, 0},
        {"a", 0, 0},
    };
    for (const Case &c : cases) {
        char host[16];
        memset(host, 'Z', sizeof host);
        unsigned long port;
        int hasPort;
        EXPECT_EQ(c.result, SplitHostAndPort(c.text, host, c.cchHost, &port, &hasPort))
            << c.text << " in " << c.cchHost;
        // A refusal leaves an empty string when there is room for a terminator. With a size of 0
        // not even that may be written, and the loop below then checks the whole buffer.
        if (c.cchHost >= 1 && !c.result) {
            EXPECT_EQ(0, host[0]) << c.text << " in " << c.cchHost;
        }
        for (size_t i = c.cchHost; i < sizeof host; i++)
            EXPECT_EQ('Z', host[i]) << c.text << " in " << c.cchHost << " wrote at " << i;
    }
    char host[8];
    unsigned long port;
    int hasPort;
    EXPECT_EQ(0, SplitHostAndPort(nullptr, host, sizeof host, &port, &hasPort));
    EXPECT_EQ(0, SplitHostAndPort("a:1", nullptr, 8, &port, &hasPort));
    EXPECT_EQ(0, SplitHostAndPort("a:1", host, sizeof host, nullptr, &hasPort));
    EXPECT_EQ(0, SplitHostAndPort("a:1", host, sizeof host, &port, nullptr));
}

TEST(EndpointText, FormatsIpv6TextInItsCanonicalForm)
{
    // The longest run of zero groups is shortened, and the first one on a tie: 2001:0:0:1:0:0:0:1
    // shortens the run of three, 2001:db8:0:0:1:0:0:1 the first of two equal runs. A lone zero
    // group stays 0. The dotted form appears just for mapped addresses, so ::7f00:1 stays in hex
    // although the parser accepts a quad there.
    struct Case {
        Bytes16 bytes;
        unsigned long scope;
        const char *text;
    } cases[] = {
        {Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 0, "2001:db8::1"},
        {Groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 0, "2001:db8::1:0:0:1"},
        {Groups({0x2001, 0, 0, 1, 0, 0, 0, 1}), 0, "2001:0:0:1::1"},
        {Groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 0, "2001:db8:0:1:1:1:1:1"},
        {Groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a}), 0, "2001:db8::8:800:200c:417a"},
        {Groups({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xaaaa}), 0,
         "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},
        {Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0, "::"},
        {Groups({0, 0, 0, 0, 0, 0, 0, 1}), 0, "::1"},
        {Groups({1, 0, 0, 0, 0, 0, 0, 0}), 0, "1::"},
        {Groups({1, 0, 0, 2, 0, 0, 3, 4}), 0, "1::2:0:0:3:4"},
        {Groups({0, 0, 1, 0, 0, 0, 1, 0}), 0, "0:0:1::1:0"},
        {Groups({1, 2, 3, 4, 5, 6, 7, 0}), 0, "1:2:3:4:5:6:7:0"},
        {Groups({0, 1, 2, 3, 4, 5, 6, 7}), 0, "0:1:2:3:4:5:6:7"},
        {Groups({1, 2, 3, 4, 5, 6, 0, 0}), 0, "1:2:3:4:5:6::"},
        {Groups({0x10, 0x100, 0x1000, 0xf, 0xf0, 0xf00, 0xf000, 0}), 0,
         "10:100:1000:f:f0:f00:f000:0"},
        {Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 0,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // IPv4-mapped addresses, and the near ones that are not.
        {Groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 0, "::ffff:127.0.0.1"},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), 0, "::ffff:0.0.0.0"},
        {Groups({0, 0, 0, 0, 0, 0xfffe, 0x7f00, 1}), 0, "::fffe:7f00:1"},
        {Groups({0, 0, 0, 0, 1, 0xffff, 0x7f00, 1}), 0, "::1:ffff:7f00:1"},
        {Groups({0, 0, 0, 0, 0, 0, 0x7f00, 1}), 0, "::7f00:1"},
        // The zone.
        {Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2, "fe80::1%2"},
        {Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 4294967295UL, "fe80::1%4294967295"},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}), 3, "::ffff:10.0.0.1%3"},
    };
    for (const Case &c : cases) {
        char text[80];
        memset(text, 'Z', sizeof text);
        // The return value is the length without the terminator. The longest text possible here,
        // 39 characters of address and 11 of zone, fits well within the buffer.
        EXPECT_EQ(strlen(c.text), FormatIpv6Text(c.bytes.data(), c.scope, text, sizeof text))
            << c.text;
        EXPECT_STREQ(c.text, text);
    }
}

TEST(EndpointText, FormatsEndpointsOfBothFamilies)
{
    // The members not listed are zero, so these values hold an IPv4 address in the first four
    // bytes and nothing after it.
    const Bytes16 loopback4 = {127, 0, 0, 1};
    const Bytes16 broadcast4 = {255, 255, 255, 255};
    const Bytes16 loopback6 = Groups({0, 0, 0, 0, 0, 0, 0, 1});
    const Bytes16 linkLocal = Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    const Bytes16 mapped = Groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1});
    // The port is looked at just when it is to be written: 65536 is accepted without a port and
    // refused with one. Brackets come with the port and for IPv6 alone, and a scope on an IPv4
    // address is dropped.
    struct Case {
        EndpointAddress address;
        unsigned long port;
        int withPort;
        const char *text; // null: refused
    } cases[] = {
        {Endpoint(ENDPOINT_FAMILY_IPV4, loopback4, 0), 80, 0, "127.0.0.1"},
        {Endpoint(ENDPOINT_FAMILY_IPV4, loopback4, 0), 80, 1, "127.0.0.1:80"},
        {Endpoint(ENDPOINT_FAMILY_IPV4, loopback4, 5), 80, 1, "127.0.0.1:80"},
        {Endpoint(ENDPOINT_FAMILY_IPV4, broadcast4, 0), 65535, 1, "255.255.255.255:65535"},
        {Endpoint(ENDPOINT_FAMILY_IPV4, Bytes16{}, 0), 0, 1, "0.0.0.0:0"},
        {Endpoint(ENDPOINT_FAMILY_IPV4, loopback4, 0), 65536, 0, "127.0.0.1"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, loopback6, 0), 8080, 0, "::1"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, loopback6, 0), 8080, 1, "[::1]:8080"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, linkLocal, 2), 80, 1, "[fe80::1%2]:80"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, linkLocal, 2), 80, 0, "fe80::1%2"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, mapped, 0), 443, 1, "[::ffff:10.0.0.1]:443"},
        {Endpoint(ENDPOINT_FAMILY_IPV6, Bytes16{}, 0), 0, 1, "[::]:0"},
        // Refused: a port past 16 bits, or a family that is neither.
        {Endpoint(ENDPOINT_FAMILY_IPV4, loopback4, 0), 65536, 1, nullptr},
        {Endpoint(ENDPOINT_FAMILY_IPV6, loopback6, 0), 100000, 1, nullptr},
        {Endpoint(0, loopback4, 0), 80, 1, nullptr},
        {Endpoint(0, loopback4, 0), 80, 0, nullptr},
        {Endpoint(17, loopback6, 0), 80, 0, nullptr},
    };
    for (const Case &c : cases) {
        char text[80];
        memset(text, 'Z', sizeof text);
        // A refused row expects an empty string and a length of 0, so the same two checks serve
        // accepted and refused rows alike.
        const std::string expected = c.text ? c.text : "";
        EXPECT_EQ(expected.size(),
                  FormatEndpointText(&c.address, c.port, c.withPort, text, sizeof text))
            << expected;
        EXPECT_EQ(expected, text);
    }
    // The buffer starts with text to show that a null address still empties it.
    char text[8] = "x";
    EXPECT_EQ(0u, FormatEndpointText(nullptr, 80, 1, text, sizeof text));
    EXPECT_STREQ("", text);
}

TEST(EndpointText, TooSmallABufferGetsAnEmptyStringAndNothingPastIt)
{
    struct Case {
        const char *name;
        // Giving the formatters one signature lets a single loop try them all; the lambdas capture
        // nothing and so convert to this pointer.
        size_t (*format)(char *out, size_t cchOut);
        const char *text;
    } cases[] = {
        {"ipv6",
         [](char *out, size_t cch) {
             // The temporary array lives until the end of the full expression, so the pointer from
             // data() is valid throughout the call.
             return FormatIpv6Text(Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}).data(), 0, out, cch);
         },
         "2001:db8::1"},
        {"mapped",
         [](char *out, size_t cch) {
             return FormatIpv6Text(Groups({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}).data(), 0, out,
                                   cch);
         },
         "::ffff:192.168.1.2"},
        {"zone",
         [](char *out, size_t cch) {
             return FormatIpv6Text(Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}).data(), 25, out, cch);
         },
         "fe80::1%25"},
        {"endpoint6",
         [](char *out, size_t cch) {
             const EndpointAddress a =
                 Endpoint(ENDPOINT_FAMILY_IPV6, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2);
             return FormatEndpointText(&a, 80, 1, out, cch);
         },
         "[fe80::1%2]:80"},
        {"endpoint4",
         [](char *out, size_t cch) {
             const EndpointAddress a = Endpoint(ENDPOINT_FAMILY_IPV4, Bytes16{127, 0, 0, 1}, 0);
             return FormatEndpointText(&a, 65535, 1, out, cch);
         },
         "127.0.0.1:65535"},
    };
    for (const Case &c : cases) {
        const size_t length = strlen(c.text);
        // Every size from none to just enough is tried. 2001:db8::1 has 11 characters, so sizes 0
        // to 11 must fail and 12 is the first to succeed.
        for (size_t cch = 0; cch <= length + 1; cch++) {
            char out[64];
            memset(out, 'Z', sizeof out);
            const size_t written = c.format(out, cch);
            if (cch == length + 1) {
                EXPECT_EQ(length, written) << c.name;
                EXPECT_STREQ(c.text, out) << c.name;
            } else {
                // A failure returns 0 and not the size needed, so a caller cannot use the result
                // to find out how large the buffer should be.
                EXPECT_EQ(0u, written) << c.name << " in " << cch;
                if (cch >= 1) {
                    EXPECT_EQ(0, out[0]) << c.name << " in " << cch;
                }
            }
            // Bytes from the stated size onwards must still hold the filler; with a size of 0 that
            // means the whole array.
            for (size_t i = cch; i < sizeof out; i++)
                ASSERT_EQ('Z', out[i]) << c.name << " in " << cch << " wrote at " << i;
        }
        // A null buffer is refused even when the size claims there is room.
        EXPECT_EQ(0u, c.format(nullptr, 64)) << c.name;
    }
    char out[8] = "x";
    EXPECT_EQ(0u, FormatIpv6Text(nullptr, 0, out, sizeof out));
    EXPECT_STREQ("", out);
}

TEST(EndpointText, WhatIsFormattedParsesBackToTheSameAddress)
{
    // The rows include the cases where shortening could lose information: two equal runs of zeros,
    // lone zeros in alternate groups, no zeros at all, and the largest scope.
    struct Case {
        Bytes16 bytes;
        unsigned long scope;
    } cases[] = {
        {Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {Groups({0, 0, 0, 0, 0, 0, 0, 1}), 0},
        {Groups({1, 0, 0, 0, 0, 0, 0, 0}), 0},
        {Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2},
        {Groups({0xfe80, 0, 0, 0, 0x1234, 0x56ff, 0xfe9a, 0xbcde}), 4294967295UL},
        {Groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 0},
        {Groups({0x2001, 0, 0, 1, 0, 0, 0, 1}), 0},
        {Groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 0},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 0},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), 7},
        {Groups({0, 0, 0, 0, 0, 0xfffe, 0xffff, 0xffff}), 0},
        {Groups({0, 0, 0, 0, 0, 0, 0x7f00, 1}), 0},
        {Groups({0, 1, 0, 1, 0, 1, 0, 1}), 0},
        {Groups({1, 0, 1, 0, 1, 0, 1, 0}), 0},
        {Groups({0, 0, 1, 1, 0, 0, 1, 1}), 0},
        {Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 1},
    };
    for (const Case &c : cases) {
        char text[80];
        // A failure ends the test here, since the parse below depends on this text.
        ASSERT_NE(0u, FormatIpv6Text(c.bytes.data(), c.scope, text, sizeof text));
        Bytes16 bytes = {};
        unsigned long scope = 12345;
        EXPECT_EQ(1, ParseIpv6Text(text, bytes.data(), &scope)) << text;
        EXPECT_EQ(c.bytes, bytes) << text;
        EXPECT_EQ(c.scope, scope) << text;

        // And as an endpoint: split from its port, then parsed.
        const EndpointAddress address = Endpoint(ENDPOINT_FAMILY_IPV6, c.bytes, c.scope);
        char endpoint[80];
        ASSERT_NE(0u, FormatEndpointText(&address, 4321, 1, endpoint, sizeof endpoint));
        char host[80];
        unsigned long port = 0;
        int hasPort = 0;
        EXPECT_EQ(1, SplitHostAndPort(endpoint, host, sizeof host, &port, &hasPort)) << endpoint;
        // The endpoint form adds nothing but brackets and port, so what is split off must equal
        // the plain address text, zone included.
        EXPECT_STREQ(text, host);
        EXPECT_EQ(4321UL, port);
        EXPECT_EQ(1, hasPort);
        // The bracketed text with a port is an endpoint, not an address.
        EXPECT_EQ(0, ParseIpv6Text(endpoint, bytes.data(), &scope)) << endpoint;
        // The refused parse leaves the earlier result in place, so the bytes are cleared to make
        // the next parse fill them again.
        bytes = {};
        EXPECT_EQ(1, ParseIpv6Text(host, bytes.data(), &scope)) << host;
        EXPECT_EQ(c.bytes, bytes) << host;
        EXPECT_EQ(c.scope, scope) << host;
    }
}

TEST(EndpointText, KnowsIpv4MappedAddresses)
{
    // The near misses change one part at a time: 0xfffe and 0xff each spoil one byte of the sixth
    // group, and 0x100 in the first group sets the very first byte. The last two groups hold the
    // IPv4 address and do not affect the answer.
    struct Case {
        Bytes16 bytes;
        int mapped;
    } cases[] = {
        {Groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 1},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), 1},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}), 1},
        {Groups({0, 0, 0, 0, 0, 0xfffe, 0x7f00, 1}), 0},
        {Groups({0, 0, 0, 0, 0, 0xff, 0x7f00, 1}), 0},
        {Groups({0, 0, 0, 0, 1, 0xffff, 0x7f00, 1}), 0},
        {Groups({0x100, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 0},
        {Groups({0, 0, 0, 0, 0, 0, 0x7f00, 1}), 0},
        {Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0},
    };
    for (const Case &c : cases) {
        char text[80];
        // The text is made for the failure message alone; the check itself works on the bytes.
        FormatIpv6Text(c.bytes.data(), 0, text, sizeof text);
        EXPECT_EQ(c.mapped, IsV4MappedAddress(c.bytes.data())) << text;
    }
    EXPECT_EQ(0, IsV4MappedAddress(nullptr));
}

} // namespace

namespace {

// A v4-mapped address becomes the IPv4 one it stands for; comparisons see family and scope.
TEST(EndpointText, MappedAddressesUnmapAndAddressesCompare)
{
    EndpointAddress mapped = {}, v4 = {}, v6 = {};
    mapped.family = ENDPOINT_FAMILY_IPV6;
    ASSERT_EQ(1, ParseIpv6Text("::ffff:127.0.0.1", mapped.bytes, &mapped.scope));
    v4.family = ENDPOINT_FAMILY_IPV4;
    v4.bytes[0] = 127;
    v4.bytes[3] = 1;
    v6.family = ENDPOINT_FAMILY_IPV6;
    ASSERT_EQ(1, ParseIpv6Text("fe80::1%2", v6.bytes, &v6.scope));
    // Both stand for the same host, yet they compare as different until the mapped one is
    // converted, because the families differ. Code that compares peers has to unmap first.
    EXPECT_EQ(0, SameEndpointAddress(&mapped, &v4));
    UnmapIpv4Address(&mapped);
    EXPECT_EQ(1, SameEndpointAddress(&mapped, &v4));
    EndpointAddress kept = v6;
    // An address that is not mapped passes through unchanged, so the call can be made without
    // testing for a mapped address beforehand.
    UnmapIpv4Address(&kept);
    EXPECT_EQ(1, SameEndpointAddress(&kept, &v6));
    // The bytes still agree, but scope 3 against 2 makes it another address: a link-local one has
    // meaning just together with its interface.
    kept.scope = 3;
    EXPECT_EQ(0, SameEndpointAddress(&kept, &v6));
}

} // namespace
