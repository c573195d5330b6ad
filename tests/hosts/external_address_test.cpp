// The external address discovery against an address-echo service and a recording proxy on
// loopback (tests/peers/address_service.py), with the registry values each case needs written
// and removed. The cases share the settings' registry values, so they run one at a time.
#include "internet_settings.h"
#include "library_fixture.h"
#include <stdio.h>
#include <string>

namespace {

const char kSettings[] = INET_SETTINGS_KEY;
const char *const kInternet = kInternetSettingsKey;

// The first octet goes into the lowest byte, so on a little-endian machine the four bytes lie in
// memory in network order: Address(1, 2, 3, 4) is 0x04030201.
DWORD Address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24;
}

// Seconds since 1970, the unit the tests use for LastUpdated. A FILETIME counts 100 ns ticks since
// 1601, so the ticks are divided by 10,000,000 and the 11,644,473,600 seconds between the two
// epochs are taken off.
DWORD Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<DWORD>(ticks / 10000000ULL - 11644473600ULL);
}

struct ExternalAddress : LibraryTest {
    SOCKET control = INVALID_SOCKET;
    unsigned service = 0, proxy = 0;

    void SetUp() override
    {
        // Values left behind by an interrupted run must be gone before the base fixture sets up,
        // or a stored address could answer in place of the service.
        Clean();
        LibraryTest::SetUp();
        std::string line;
        control = StartPythonPeer("tests/peers/address_service.py", "", &line);
        ASSERT_NE(INVALID_SOCKET, control);
        // The peer reports the ports of both its listeners in its first line. Both must be read,
        // as the cases build their registry values from them.
        ASSERT_EQ(2, sscanf(line.c_str(), "service=%u proxy=%u", &service, &proxy)) << line;
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the socket may never
        // have been opened.
        if (control != INVALID_SOCKET)
            closesocket(control);
        LibraryTest::TearDown();
        Clean();
    }
    static void Clean()
    {
        for (const char *name :
             {"AddressService1", "AddressService2", "ExternalAddress", "LastUpdated"})
            Remove(kSettings, name);
        RemoveUserProxy();
    }
    // Sends one command line and returns the answer without its line feed. Reading a byte at a
    // time leaves whatever follows the line feed for the next call. If a read fails or times out,
    // the text so far is returned, so a silent peer shows up as a mismatch in the caller's
    // comparison.
    std::string Ask(const char *command)
    {
        std::string text = std::string(command) + "\n";
        send(control, text.data(), static_cast<int>(text.size()), 0);
        std::string answer;
        char c;
        while (RawRecvAll(control, &c, 1, 5000) == 1 && c != '\n')
            answer += c;
        return answer;
    }
    std::string Service() const { return "127.0.0.1:" + std::to_string(service); }
};

const DWORD kEchoed = Address(203, 0, 113, 7);

TEST_F(ExternalAddress, ComesFromTheServiceThenFromMemory)
{
    SetString(kSettings, "AddressService1", Service());
    DWORD address = 0;
    ASSERT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ(kEchoed, address);
    EXPECT_EQ(0, InetGetExternalAddress(&address));
    EXPECT_EQ(kEchoed, address);
    EXPECT_EQ("service=1 proxy=0", Ask("count")) << "the second answer came from memory";
    // The answer is kept for later processes.
    DWORD stored = 0, when = 0;
    EXPECT_TRUE(ReadNumber(kSettings, "ExternalAddress", &stored));
    EXPECT_EQ(kEchoed, stored);
    EXPECT_TRUE(ReadNumber(kSettings, "LastUpdated", &when));
    // The subtraction is unsigned, so a stored time ahead of the clock fails too: one second ahead
    // wraps to 4294967295, far above 60.
    EXPECT_LE(Now() - when, 60u);
}

TEST_F(ExternalAddress, TheRegistryCopyServesWhileItIsFreshPublicAndNotInTheFuture)
{
    SetString(kSettings, "AddressService1", Service());
    // The public address here differs from kEchoed, so the value returned tells which source
    // answered. The stale case is 3700 seconds old, 100 past the hour.
    struct Case {
        const char *what;
        DWORD address, when;
        bool used;
    } cases[] = {
        {"fresh", Address(198, 51, 100, 9), Now() - 10, true},
        {"an hour old", Address(198, 51, 100, 9), Now() - 3700, false},
        {"in the future", Address(198, 51, 100, 9), Now() + 1000, false},
        {"private", Address(192, 168, 1, 20), Now() - 10, false},
    };
    // Each case in a fresh process: the memory cache is read from the registry only while
    // it is empty, so the cases run the program again one by one.
    for (const Case &c : cases) {
        // Both values are written anew for each case, because a child that asks the service stores
        // that answer and its time over them.
        SetNumber(kSettings, "ExternalAddress", c.address);
        SetNumber(kSettings, "LastUpdated", c.when);
        char args[160];
        snprintf(args, sizeof(args), "--gtest_filter=ExternalAddressChild.OneCall");
        std::string before = Ask("count");
        // The child inherits the environment, which carries the expected address as a decimal
        // number: the stored one if it should be used, otherwise the service's.
        SetEnvironmentVariableA("CORVNET_EXPECT_ADDRESS",
                                std::to_string(c.used ? c.address : kEchoed).c_str());
        RunThisProgramWith(args, 30000);
        std::string after = Ask("count");
        // The peer outlives the child processes, so equal counts before and after mean that the
        // child contacted neither the service nor the proxy.
        EXPECT_EQ(c.used, before == after) << c.what << ": " << before << " -> " << after;
    }
}

// Run by the case above in a process of its own: one call, its answer checked.
TEST(ExternalAddressChild, OneCall)
{
    char expected[32] = {};
    // In an ordinary run of the whole program the variable is not set and the call returns 0, so
    // the case is skipped.
    if (!GetEnvironmentVariableA("CORVNET_EXPECT_ADDRESS", expected, sizeof(expected)))
        GTEST_SKIP() << "run by TheRegistryCopyServes...";
    // The library is started by hand instead of through the ExternalAddress fixture, whose SetUp
    // would delete the registry values the parent has just written for this child.
    ASSERT_TRUE(StartLibrary());
    DWORD address = 0;
    EXPECT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ(strtoul(expected, nullptr, 10), address);
    StopLibrary();
}

TEST_F(ExternalAddress, APrivateOrMissingAnswerIsRefusedAndNotKept)
{
    SetString(kSettings, "AddressService1", Service());
    // The doubled backslash sends a backslash and an n as two characters; a real line feed would
    // end the command early.
    for (const char *reply :
         {"reply external address: 192.168.1.20\\n", "reply External Address: 127.0.0.1",
          "reply no label here", "reply External Address: 255.255.255.255"}) {
        ASSERT_EQ("ok", Ask(reply));
        DWORD address = 0;
        // Every round expects the same error code, so the last one is cleared first; otherwise a
        // code left from the previous round could pass for this one.
        InetSetLastError(0);
        EXPECT_EQ(INET_ERROR, InetGetExternalAddress(&address)) << reply;
        EXPECT_EQ(LN_ERROR_INVALID_ADDRESS, InetGetLastError()) << reply;
        DWORD stored = 0;
        EXPECT_FALSE(ReadNumber(kSettings, "ExternalAddress", &stored)) << reply;
    }
    // A label written in lower case, after a partial copy of its own start, still counts.
    ASSERT_EQ("ok", Ask("reply External external address: 203.0.113.7"));
    DWORD address = 0;
    EXPECT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ(kEchoed, address);
}

TEST_F(ExternalAddress, WithoutAServiceNothingIsContacted)
{
    DWORD address = 0;
    // Clean has removed both service values, so there is no host to ask, and the error is about
    // the host name and not about a connection.
    EXPECT_EQ(INET_ERROR, InetGetExternalAddress(&address));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetGetExternalAddress(nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_EQ("service=0 proxy=0", Ask("count"));
}

// A refused connection is reported as such at once (not after the 10 s wait as a timeout),
// and the second service is asked.
TEST_F(ExternalAddress, ARefusedServiceIsReportedAndTheSecondIsAsked)
{
    SetString(kSettings, "AddressService1", "127.0.0.1:" + std::to_string(ClosedTcpPort()));
    DWORD address = 0;
    // Only the first service is set at this point, so its refusal decides the result of the call.
    EXPECT_EQ(INET_ERROR, InetGetExternalAddress(&address));
    EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, InetGetLastError());
    // The first value still names the closed port, so the success below can only come from moving
    // on to the second service.
    SetString(kSettings, "AddressService2", Service());
    EXPECT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ(kEchoed, address);
}

TEST_F(ExternalAddress, GoesThroughTheUsersProxyUnlessTheServiceBypassesIt)
{
    SetString(kSettings, "AddressService1", Service());
    SetNumber(kInternet, "ProxyEnable", 1);
    // The list names a proxy per protocol. The https entry comes first and points to another port,
    // so taking the first entry blindly would miss the recording proxy.
    SetString(kInternet, "ProxyServer",
              "https=127.0.0.1:1;http=127.0.0.1:" + std::to_string(proxy));
    DWORD address = 0;
    ASSERT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ(kEchoed, address);
    EXPECT_EQ("service=0 proxy=1", Ask("count"));
    // A proxy needs the absolute URL in the request line to know where to forward; the part after
    // the bar repeats the service's host and port.
    EXPECT_EQ("GET http://" + Service() + "/cgi-bin/xipv4.cgi HTTP/1.0 | " + Service(),
              Ask("last"));
}

TEST_F(ExternalAddress, AServiceInTheBypassListIsAskedDirectly)
{
    SetString(kSettings, "AddressService1", Service());
    SetNumber(kInternet, "ProxyEnable", 1);
    // An entry without a protocol name serves every protocol, so only the bypass list below keeps
    // the request away from the proxy.
    SetString(kInternet, "ProxyServer", "127.0.0.1:" + std::to_string(proxy));
    // The first mask does not match the service's host and the second does through its star, so
    // the walk must go past the first semicolon.
    SetString(kInternet, "ProxyOverride", "*.invalid;127.0.0.*");
    DWORD address = 0;
    ASSERT_EQ(0, InetGetExternalAddress(&address)) << std::hex << InetGetLastError();
    EXPECT_EQ("service=1 proxy=0", Ask("count"));
}

} // namespace
