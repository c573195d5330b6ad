// The host mask rule and mask lists, as pure text logic.
#include "hosts/host_masks.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

struct MaskCase {
    const char *host;
    const char *mask;
    bool matches;
};

bool Match(const std::string &host, const std::string &mask)
{
    return MatchHostMask(host.data(), static_cast<unsigned int>(host.size()), mask.data(),
                         static_cast<unsigned int>(mask.size())) != 0;
}

bool MatchList(const std::string &host, const std::string &list)
{
    return MatchHostMaskList(host.data(), static_cast<unsigned int>(host.size()), list.data(),
                             static_cast<unsigned int>(list.size())) != 0;
}

TEST(HostMasks, OneMask)
{
    const MaskCase cases[] = {
        {"alpha.lan", "*.LAN", true},
        {"alpha.lan", "ALPHA.?", false},
        {"alpha.lan", "?LPHA.LAN", true},
        {"Alpha.Lan", "*.lan", true},
        {"A.B.LAN", "*.LAN", true},
        {"10.1.2.3", "10.1.*", true},
        {"10.1.2.3", "10.1.2.3*", false}, // a trailing star needs one more character
        {"ALPHA", "ALPHA*", false},
        {"ALPHAX", "ALPHA*", true},
        {"A", "*", true},
        {"AB", "A?", true},
        {"A", "A?", false},
        {"ABC", "A?", false},
        {"ALPHA", "alpha", true},
        {"ALPHA", "ALPH", false},
        {"ALPH", "ALPHA", false},
        // Only a to z fold: "{" is not the lower case of "[", nor "`" of "@".
        {"{", "[", false},
        {"`", "@", false},
        // Further wildcards after a star: it stops at the first occurrence, no backtracking.
        {"AXBYC", "A*B*C", true},
        {"A.X.B.C", "*.B*", false},
        {"AXBBY", "A*B?", false},
        // A star before literal text only: the rest of the host ends with that text.
        {"WWW.EXAMPLE.COM", "*.EXAMPLE.COM", true},
        {"A.B.EXAMPLE.COM", "*.EXAMPLE.COM", true},
        {"EXAMPLE.COM", "*.EXAMPLE.COM", false},
        {"WWW.EXAMPLE.COM.NET", "*.EXAMPLE.COM", false},
        {"WWW.XEXAMPLE.COM", "*.EXAMPLE.COM", false},
        {"ALAN.LAN", "*LAN", true},
        {"A.LAN", "A*.LAN", true}, // the star may take nothing when a character is left
        {"10.0.0.5", "10.*.5", true},
        {"10.0.0.15", "10.*.5", false},
        {"", "", true},
        {"", "*", false},
        {"A", "", false},
    };
    for (const MaskCase &c : cases)
        EXPECT_EQ(c.matches, Match(c.host, c.mask)) << c.host << " ~ " << c.mask;
}

TEST(HostMasks, MaskLists)
{
    const MaskCase cases[] = {
        {"x.two", "*.ONE;;*.TWO", true},
        {"x.two", "*.ONE; *.TWO", false}, // the second mask begins with a space
        {"x.two", ";*.TWO;", true},
        {"x", ";;;", false},
        {"x", "", false},
        {"", "*", false},
        {"", ";", false},
        {"x.one", "*.ONE;*.TWO", true},
        {"x.three", "*.ONE;*.TWO", false},
        {"x", "x;", true},
        {"x ", "x", false},
    };
    for (const MaskCase &c : cases)
        EXPECT_EQ(c.matches, MatchList(c.host, c.mask)) << c.host << " ~ " << c.mask;
}

TEST(HostMasks, TextsOfAnyLength)
{
    std::string host(1 << 20, 'a');
    host += ".lan";
    std::string list;
    for (int i = 0; i < 100000; i++)
        list += "?.ONE;";
    EXPECT_FALSE(MatchList(host, list));
    EXPECT_TRUE(MatchList(host, list + "*.LAN"));
    EXPECT_TRUE(MatchList(host, list + "A*A*.LAN"));
    EXPECT_TRUE(Match(host, host));
    EXPECT_FALSE(Match(host, host + "*"));
}

} // namespace
