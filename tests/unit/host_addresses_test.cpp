// Every address the host file gives a name, of either family, in the file's order.
#include "hosts/host_addresses.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// The entries as CleanHostFileText leaves them: NUL-ended lines, then one more NUL.
std::string Entries(std::initializer_list<const char *> lines)
{
    std::string text;
    for (const char *line : lines)
        text.append(line).push_back('\0');
    text.push_back('\0');
    return text;
}

std::string Text(const EndpointAddress &a)
{
    char out[64] = {};
    FormatEndpointText(&a, 0, 0, out, sizeof(out));
    return out;
}

TEST(HostAddresses, EveryLineNamingTheHostInTheFilesOrder)
{
    std::string entries =
        Entries({"127.0.0.1 localhost loopback", "::1 localhost", "10.0.0.1 other",
                 "fe80::1%2 both alias", "127.0.0.2 both", "::ffff:127.0.0.3 mapped",
                 "0.0.0.0 localhost", "nonsense localhost", "127.0.0.1 LOCALHOST", "2001:db8::1"});
    struct {
        const char *name;
        std::vector<std::string> expected;
    } cases[] = {
        {"localhost", {"127.0.0.1", "::1"}}, // the zero address, a bad line, a repeat left out
        {"LocalHost", {"127.0.0.1", "::1"}},
        {"alias", {"fe80::1%2"}},
        {"both", {"fe80::1%2", "127.0.0.2"}},
        {"mapped", {"::ffff:127.0.0.3"}},
        {"loopback", {"127.0.0.1"}},
        {"2001:db8::1", {}}, // an address alone names nothing
        {"nobody", {}},
    };
    for (auto &c : cases) {
        EndpointAddress found[8];
        int n = CollectHostAddresses(entries.data(), c.name, nullptr, found, 8);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++)
            got.push_back(Text(found[i]));
        EXPECT_EQ(c.expected, got) << c.name;
    }
    EndpointAddress one[1];
    EXPECT_EQ(1, CollectHostAddresses(entries.data(), "localhost", nullptr, one, 1));
    EXPECT_EQ(0, CollectHostAddresses(entries.data(), "", nullptr, one, 1));
    EXPECT_EQ(0, CollectHostAddresses(nullptr, "localhost", nullptr, one, 1));
}

} // namespace
