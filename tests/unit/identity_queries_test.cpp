// The identity queries on the systems Wine does not pretend to be: the version the library
// read at start-up is changed for the test and put back.
#include "library_fixture.h"
#include "registry_domain.h"
#include <string>

namespace {

// The library's record of the operating system, changed for one test.
struct OtherSystem : LibraryTest {
    OSVERSIONINFOA saved = {};
    void SetUp() override
    {
        LibraryTest::SetUp();
        saved = g_library.osVersion;
    }
    void TearDown() override
    {
        g_library.osVersion = saved;
        LibraryTest::TearDown();
    }
};

// The 95 family keeps its domain elsewhere: the bare host name, whatever the registry says.
TEST_F(OtherSystem, NinetyFiveFamilyGetsTheBareHostName)
{
    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof(host)));
    DomainValues registry;
    ASSERT_TRUE(registry.lock.held);
    ASSERT_TRUE(registry.transient.Set(nullptr));
    ASSERT_TRUE(registry.parameters.Set("example"));
    char name[256];
    // The same registry on the NT family: the domain is joined there (unless the host name
    // has a dot of its own).
    std::string joined = strchr(host, '.') ? std::string(host) : std::string(host) + ".example";
    EXPECT_EQ(static_cast<INT>(joined.size()), InetGetLocalNameA(name, sizeof(name)));
    EXPECT_EQ(joined, name);
    g_library.osVersion.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_EQ(static_cast<INT>(strlen(host)), InetGetLocalNameA(name, sizeof(name)));
    EXPECT_STREQ(host, name);
}

// Before NT 5 a caller cannot be looked at without taking it: a listener reports address 0
// and port 0, and a waiting caller is left queued for the accept.
TEST_F(OtherSystem, OlderSystemsReportAListenersCallerAsUnknown)
{
    g_library.osVersion.dwPlatformId = VER_PLATFORM_WIN32_NT;
    g_library.osVersion.dwMajorVersion = 4;
    SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, client);
    DWORD address = 7;
    UINT port = 7;
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(0u, port);
    SOCKET a = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, a) << std::hex << InetGetLastError();
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(a));
    closesocket(client);
}

} // namespace
