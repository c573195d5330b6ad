// The ALPN list as the security provider takes it (SEC_APPLICATION_PROTOCOLS): the size of
// what follows, the ALPN kind, the list's size, each name with its length byte.
#include "secure/secure.h"
#include <gtest/gtest.h>
#include <string>

namespace {

std::string Encoded(const char *list, DWORD capacity = 300)
{
    BYTE out[300] = {};
    DWORD size = EncodeApplicationProtocols(list, out, capacity);
    return std::string(reinterpret_cast<const char *>(out), size);
}

TEST(ApplicationProtocols, NamesBecomeTheProvidersListOrAreRefused)
{
    const std::string h2 = std::string("\x12\0\0\0\x02\0\0\0\x0c\0", 10) + "\x02h2\x08http/1.1";
    EXPECT_EQ(h2, Encoded("h2,http/1.1"));
    EXPECT_EQ(h2, Encoded("  h2 ,  http/1.1 "));
    EXPECT_EQ(std::string("\x08\0\0\0\x02\0\0\0\x02\0\x01x", 12), Encoded("x"));
    // At most 255 bytes of list: one name of 254 characters, or eight short ones.
    std::string longest(254, 'n');
    EXPECT_EQ(10u + 255u, Encoded(longest.c_str()).size());
    std::string eight = "a,b,c,d,e,f,g,h";
    EXPECT_EQ(10u + 16u, Encoded(eight.c_str()).size());
    std::string tooLong(255, 'n');
    for (const char *bad :
         {"", ",", "h2,", ",h2", "h2,,x", "  ", "a,b,c,d,e,f,g,h,i", tooLong.c_str()})
        EXPECT_EQ("", Encoded(bad)) << '"' << bad << '"';
    EXPECT_EQ("", Encoded(nullptr));
    // What does not fit the caller's buffer is refused, not cut.
    EXPECT_EQ("", Encoded("h2,http/1.1", 21));
    EXPECT_EQ(h2, Encoded("h2,http/1.1", 22));
}

} // namespace
