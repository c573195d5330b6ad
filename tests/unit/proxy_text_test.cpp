// Proxy settings as text: what is read (schemes, credentials with escapes, IPv6 hosts in
// brackets), what is refused, and the text written back with the password hidden.
#include "proxy/proxy_text.h"
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ProxyText, ReadsEachKindWithItsHostPortAndCredentials)
{
    struct Case {
        const char *text;
        int kind;
        const char *host;
        unsigned long port;
        const char *user; // null: no credentials
        const char *password;
    } cases[] = {
        {"direct", PROXY_DIRECT, "", 0, nullptr, ""},
        {"SYSTEM", PROXY_SYSTEM, "", 0, nullptr, ""},
        {"socks5://127.0.0.1:1080", PROXY_SOCKS5, "127.0.0.1", 1080, nullptr, ""},
        {"SOCKS5H://proxy.example:1080/", PROXY_SOCKS5H, "proxy.example", 1080, nullptr, ""},
        {"socks4a://bob@localhost:1081", PROXY_SOCKS4A, "localhost", 1081, "bob", ""},
        {"http://[::1]:3128", PROXY_HTTP, "::1", 3128, nullptr, ""},
        {"http://corv:s3cret@[fe80::1%2]:8080", PROXY_HTTP, "fe80::1%2", 8080, "corv", "s3cret"},
        // Escapes for what the syntax uses; a password may hold an "@" even unescaped.
        {"socks5h://c%3Aorv:p%40ss%20word@h:1", PROXY_SOCKS5H, "h", 1, "c:orv", "p@ss word"},
        {"socks5://u:a@b@h:65535", PROXY_SOCKS5, "h", 65535, "u", "a@b"},
        {"socks5://u:@h:9", PROXY_SOCKS5, "h", 9, "u", ""},
    };
    for (const Case &c : cases) {
        ProxySpec spec;
        ASSERT_EQ(1, ParseProxyText(c.text, &spec)) << c.text;
        EXPECT_EQ(c.kind, spec.kind) << c.text;
        EXPECT_STREQ(c.host, spec.host) << c.text;
        EXPECT_EQ(c.port, spec.port) << c.text;
        EXPECT_EQ(c.user != nullptr, spec.hasCredentials != 0) << c.text;
        EXPECT_STREQ(c.user ? c.user : "", spec.user) << c.text;
        EXPECT_STREQ(c.password, spec.password) << c.text;
    }
}

TEST(ProxyText, RefusesAnythingElseAndLeavesNothingBehind)
{
    const std::string longUser(256, 'u');
    const std::string longHost(256, 'h');
    const std::string cases[] = {
        "",
        "directly",
        "socks://h:1",
        "ftp://h:21",
        "socks5://h",
        "socks5://h:",
        "socks5://h:0",
        "socks5://h:65536",
        "socks5://:1080",
        "socks5://::1:1080",
        "socks5://[::1:1080",
        "socks5://h:1/path",
        "socks5://h:1?x",
        "socks5://h 1:80",
        "socks5://h\r\n:80",
        "socks5://@h:1",
        "socks5://:pw@h:1",
        "socks5://u%4@h:1",
        "socks5://u%zz@h:1",
        "socks5://u%00x@h:1",
        "socks4a://u:pw@h:1",
        "socks5://" + longUser + "@h:1",
        "socks5://" + longHost + ":1",
        "http://h\":1",
        " socks5://h:1",
    };
    for (const std::string &text : cases) {
        ProxySpec spec;
        spec.kind = 77;
        EXPECT_EQ(0, ParseProxyText(text.c_str(), &spec)) << text;
        EXPECT_EQ(0, spec.kind) << text;
        EXPECT_STREQ("", spec.user) << text;
    }
    ProxySpec spec;
    EXPECT_EQ(0, ParseProxyText(nullptr, &spec));
}

TEST(ProxyText, WritesTheSettingBackWithThePasswordHidden)
{
    struct Case {
        const char *text;
        const char *hidden;
        const char *shown;
    } cases[] = {
        {"Direct", "direct", "direct"},
        {"socks5h://c%3Aorv:p%40ss@[::1]:1080", "socks5h://c%3Aorv:***@[::1]:1080",
         "socks5h://c%3Aorv:p%40ss@[::1]:1080"},
        {"HTTP://corv@proxy:3128/", "http://corv@proxy:3128", "http://corv@proxy:3128"},
    };
    for (const Case &c : cases) {
        ProxySpec spec;
        ASSERT_EQ(1, ParseProxyText(c.text, &spec)) << c.text;
        char out[128];
        EXPECT_EQ(strlen(c.hidden), FormatProxyText(&spec, 0, out, sizeof(out))) << c.text;
        EXPECT_STREQ(c.hidden, out);
        EXPECT_EQ(strlen(c.shown), FormatProxyText(&spec, 1, out, sizeof(out))) << c.text;
        EXPECT_STREQ(c.shown, out);
        // Too small by one: nothing at all.
        out[0] = 'x';
        EXPECT_EQ(0u, FormatProxyText(&spec, 1, out, strlen(c.shown)));
        EXPECT_STREQ("", out);
    }
}

} // namespace
