// Who the local host is and whom a handle talks to, through the exported functions: the
// provider's own answers (test-side WS2_32 calls) are what the library must report, the
// registry of the Wine prefix holds the TCP/IP domain, and NetBIOS is the platform's.
#include "library_fixture.h"
#include "listener_connection.h"
#include "registry_domain.h"
#include <nb30.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

struct Identity : LibraryTest {};

// Asks Winsock directly, which must already be started. The buffer begins as zeros, so a failed
// call gives an empty string; the domain test asserts against that before it builds on the name.
std::string ProviderHostName()
{
    char name[256] = {};
    gethostname(name, sizeof(name));
    return name;
}

std::wstring Wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// ---- The local name and the registry domain ----------------------------------------------

TEST_F(Identity, LocalNameJoinsTheFirstRegistryDomainOfTypeString)
{
    // Other processes can see and change the same registry values, so the test goes on only when
    // it holds the lock.
    DomainValues registry;
    ASSERT_TRUE(registry.lock.held);
    SavedDomain &transient = registry.transient, &parameters = registry.parameters;
    const std::string host = ProviderHostName();
    ASSERT_FALSE(host.empty());
    // A name with a dot is complete: the registry is not read for it.
    const bool complete = host.find('.') != std::string::npos;
    // Long enough to make the joined name run past its limit whatever the host is called.
    const std::string longDomain(300, 'd');
    struct Case {
        const char *transient;
        DWORD transientType;
        const char *parameters;
        const char *domain; // what is appended after a dot; "" nothing
    } cases[] = {
        {nullptr, REG_SZ, "example", "example"},
        {"first", REG_SZ, "second", "first"},
        {"", REG_SZ, "second", ""}, // an empty value decides too: nothing appended
        {"expanded", REG_EXPAND_SZ, "second", "second"},
        {nullptr, REG_SZ, nullptr, ""},
        {nullptr, REG_SZ, longDomain.c_str(), longDomain.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.transient ? c.transient : "-") << " / "
                                        << std::string(c.parameters ? c.parameters : "-", 0, 20));
        ASSERT_TRUE(transient.Set(c.transient, c.transientType));
        ASSERT_TRUE(parameters.Set(c.parameters));
        // The joined name is held to 127 characters. With a host called "box" and the
        // 300-character domain, 304 characters are cut to 127: the host, the dot and 123 times
        // 'd'. A host name that already has a dot is expected back unchanged.
        std::string expected = host;
        if (!complete && *c.domain)
            expected = (host + "." + c.domain).substr(0, 127);
        char name[512];
        // Filling with 'x' leaves no NUL in the buffer, so the comparison as a string works only
        // if the call writes its own terminator.
        memset(name, 'x', sizeof(name));
        INT length = InetGetLocalNameA(name, sizeof(name));
        EXPECT_EQ(static_cast<INT>(expected.size()), length);
        EXPECT_EQ(expected, name);

        // A short buffer gets what fits, terminated.
        char shortName[6];
        // Six units hold five characters and the NUL. If the whole name is shorter than that,
        // substr returns all of it, so the expected length is taken from the cut string and not
        // written as 5.
        const std::string cut = expected.substr(0, 5);
        EXPECT_EQ(static_cast<INT>(cut.size()), InetGetLocalNameA(shortName, sizeof(shortName)));
        EXPECT_EQ(cut, shortName);

        // The W form's count may be of any size: its temporary does not grow with it.
        std::vector<WCHAR> wide(1 << 22, L'x');
        EXPECT_EQ(length, InetGetLocalNameW(wide.data(), static_cast<INT>(wide.size())));
        EXPECT_EQ(Wide(expected), wide.data());
        WCHAR shortWide[6];
        EXPECT_EQ(static_cast<INT>(cut.size()), InetGetLocalNameW(shortWide, 6));
        EXPECT_EQ(Wide(cut), shortWide);
    }
}

// A bad buffer gives -1 here, while the same function called before the library is started is
// expected to give 0. A caller that tests for only one of the two values would miss the other
// failure.
TEST_F(Identity, LocalNameRefusesAMissingBuffer)
{
    char name[8];
    const struct {
        char *buffer;
        INT count;
    } cases[] = {{nullptr, 8}, {name, 0}, {name, -1}};
    for (const auto &c : cases) {
        InetSetLastError(0);
        EXPECT_EQ(-1, InetGetLocalNameA(c.buffer, c.count));
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    }
    WCHAR wide[8];
    EXPECT_EQ(-1, InetGetLocalNameW(wide, 0));
    EXPECT_EQ(-1, InetGetLocalNameW(nullptr, 8));
}

// Runs without the fixture, so the library is not started. Each query gets usable arguments, and
// the lambdas bring the different parameter lists to one signature so that a single loop can check
// them all.
TEST(IdentityUninitialised, QueriesRecordThatTheLibraryIsNotStarted)
{
    char text[64];
    DWORD list[4];
    struct Case {
        const char *name;
        // The failure value belongs to the row because the functions differ: 0 for the local name,
        // -1 for counts, ports and lengths, FALSE for the yes-or-no queries.
        INT failure;
        INT (*call)(char *text, DWORD *list);
    } cases[] = {
        {"InetGetLocalNameA", 0, [](char *t, DWORD *) { return InetGetLocalNameA(t, 64); }},
        {"InetEnumNetworkAddresses", -1,
         [](char *, DWORD *l) { return InetEnumNetworkAddresses(l, 4); }},
        {"InetEnumHostAliasesA", -1,
         [](char *t, DWORD *) { return InetEnumHostAliasesA("localhost", t, 64); }},
        {"InetGetServicePortA", -1, [](char *, DWORD *) { return InetGetServicePortA("80"); }},
        {"InetGetServiceNameA", FALSE,
         [](char *t, DWORD *) { return InetGetServiceNameA(80, t, 64); }},
        {"InetGetPhysicalAddressA", FALSE,
         [](char *t, DWORD *) { return InetGetPhysicalAddressA(t, 64); }},
        {"InetGetLocalAddressStringA", -1,
         [](char *t, DWORD *) { return InetGetLocalAddressStringA(1, t, 64); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InetSetLastError(0);
        EXPECT_EQ(c.failure, c.call(text, list));
        EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
    }
}

// ---- Addresses of the host and of handles --------------------------------------------------

std::vector<DWORD> ProviderHostAddresses()
{
    std::vector<DWORD> out;
    hostent *host = gethostbyname(ProviderHostName().c_str());
    for (char **a = host ? host->h_addr_list : nullptr; a && *a; a++)
        out.push_back(*reinterpret_cast<DWORD *>(*a));
    return out;
}

TEST_F(Identity, HostAddressesAreTheProvidersForTheHostName)
{
    const std::vector<DWORD> expected = ProviderHostAddresses();
    ASSERT_FALSE(expected.empty());
    // INVALID_SOCKET stands for the host itself here, not for a bad handle: the first address is
    // expected, with port 0. The port starts as 99 so that the zero is seen to have been stored.
    DWORD address = 0;
    UINT port = 99;
    EXPECT_EQ(0, InetGetLocalAddress(INVALID_SOCKET, &address, &port));
    EXPECT_EQ(expected[0], address);
    EXPECT_EQ(0u, port);
    EXPECT_EQ(0, InetGetLocalAddress(INVALID_SOCKET, nullptr, nullptr));

    const INT count = static_cast<INT>(expected.size());
    // The return value is the number of addresses that exist, not the number stored. It is the
    // same with no buffer, with room for one and with room to spare.
    EXPECT_EQ(count, InetEnumNetworkAddresses(nullptr, 0));
    DWORD one[2] = {7, 7};
    EXPECT_EQ(count, InetEnumNetworkAddresses(one, 1));
    EXPECT_EQ(expected[0], one[0]);
    EXPECT_EQ(7u, one[1]) << "no more than nMaxAddresses stored";
    // Two spare places show that a larger maximum does not raise the count; only the first count
    // entries are compared.
    std::vector<DWORD> all(expected.size() + 2, 7);
    EXPECT_EQ(count, InetEnumNetworkAddresses(all.data(), static_cast<INT>(all.size())));
    EXPECT_EQ(expected, std::vector<DWORD>(all.begin(), all.begin() + count));

    InetSetLastError(0);
    // A buffer with no room is an error, although no buffer with no room is the way to ask for the
    // count.
    EXPECT_EQ(-1, InetEnumNetworkAddresses(one, 0));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
}

// Checks the library's view of a connection against the sockets themselves. The handle's local
// port is compared with the peer port seen from the other end, so the two values come from
// opposite sides of the same connection.
TEST_F(Identity, ConnectedHandleReportsBothEndsInHostOrder)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    DWORD address = 0;
    UINT port = 0;
    EXPECT_EQ(0, InetGetPeerAddress(pair.handle, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_LOOPBACK), address);
    EXPECT_EQ(pair.port, port);
    EXPECT_EQ(0, InetGetLocalAddress(pair.handle, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_LOOPBACK), address);
    EXPECT_EQ(PeerPortOf(pair.peerEnd), port);
    // Either output may be left out.
    EXPECT_EQ(0, InetGetPeerAddress(pair.handle, nullptr, &port));
    EXPECT_EQ(pair.port, port);
    EXPECT_EQ(0, InetGetLocalAddress(pair.handle, &address, nullptr));
    EXPECT_EQ(0, InetDisconnect(pair.handle));
}

// A client that connects from another thread after a delay. The port is set before the thread
// starts, and the socket is written by the thread and read by the test only after it has waited
// for the thread. The object lives on the test's stack, so the thread must finish before the test
// returns.
struct LaterClient {
    unsigned short port;
    SOCKET client = INVALID_SOCKET;
    // Static, because CreateThread takes a plain function; the object comes in through the void
    // pointer.
    static DWORD WINAPI Run(LPVOID p)
    {
        LaterClient *c = static_cast<LaterClient *>(p);
        // The delay leaves the query on the main thread time to return while nobody is waiting.
        // Without it the client could already be pending, and the answer would no longer show
        // whether the query waits.
        Sleep(1500);
        c->client = RawConnect(c->port);
        return 0;
    }
};

// The query must look for a pending caller without blocking and without taking it. First it runs
// with nobody there, then with one client waiting, and last after that client has been accepted.
// The second part polls for up to 5000 ms and also tests the port, because the query returns 0
// when nobody waits too.
TEST_F(Identity, BlockingListenerReportsItsPendingCallerWithoutTakingIt)
{
    SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    unsigned short listenPort = LocalPortOf(h);

    // Nobody waits: the answer comes at once as none. A client that connects a little later
    // would be the one reported if the query waited for a caller.
    LaterClient later = {listenPort};
    HANDLE thread = CreateThread(nullptr, 0, LaterClient::Run, &later, 0, nullptr);
    DWORD address = 0;
    UINT port = 99;
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_NONE), address);
    EXPECT_EQ(0u, port);
    // After this wait the client field can be read, and the connection attempt has ended, so the
    // queries below work with a client that exists.
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    ASSERT_NE(INVALID_SOCKET, later.client);

    // Now a caller waits: it is reported, and the next accept takes exactly that caller.
    ASSERT_TRUE(
        PumpUntil([&] { return InetGetPeerAddress(h, &address, &port) == 0 && port != 0; }, 5000));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_LOOPBACK), address);
    EXPECT_EQ(LocalPortOf(later.client), port);
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port)) << "asked again, the same caller";
    EXPECT_EQ(LocalPortOf(later.client), port);
    SOCKET a = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, a) << std::hex << InetGetLastError();
    // Matching ports prove that the accepted connection is the one reported before, not merely
    // some connection from the loopback address.
    EXPECT_EQ(LocalPortOf(later.client), PeerPortOf(a));
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_NONE), address) << "the taken caller is gone";
    closesocket(later.client);
}

// Follows an asynchronous listener through its accept notification: no caller before it, the
// client's address and port after it. Nothing is accepted in between, so the answer comes while
// the client is still pending.
TEST_F(Identity, AsyncListenerReportsTheCallerItsNotificationNoted)
{
    EventRecorder events(WM_USER + 5);
    ASSERT_NE(nullptr, events.hWnd);
    SOCKET h = InetAsyncListen(INET_ADDRESS_LOOPBACK, 0, events.hWnd, events.eventMessage);
    ASSERT_NE(INVALID_SOCKET, h);
    DWORD address = 0;
    UINT port = 99;
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_NONE), address);
    EXPECT_EQ(0u, port);
    SOCKET client = RawConnect(LocalPortOf(h));
    // The notification comes as a window message, so messages have to be pumped before the caller
    // can be expected in the answer.
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_ACCEPT, 1));
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, &port));
    EXPECT_EQ(static_cast<DWORD>(INET_ADDRESS_LOOPBACK), address);
    EXPECT_EQ(LocalPortOf(client), port);
    closesocket(client);
}

// ---- The address string of a port command ---------------------------------------------------

// The port is whatever the system gives (a fixed one could be held by another program), its
// two bytes in the text: the high one first.
TEST_F(Identity, LocalAddressStringOfAListener)
{
    // Port 0 lets the system choose; the real port is then read back from the socket to build the
    // expected text.
    SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    unsigned short port = LocalPortOf(h);
    ASSERT_NE(0, port);
    char expected[32];
    // The port is split into its high and low byte. For 50001 that is 195 and 81, since 195 * 256
    // + 81 = 50001, and the text reads "127,0,0,1,195,81".
    snprintf(expected, sizeof(expected), "127,0,0,1,%u,%u", port >> 8, port & 0xFF);
    const INT length = static_cast<INT>(strlen(expected));
    char text[64];
    EXPECT_EQ(length, InetGetLocalAddressStringA(h, text, sizeof(text)));
    EXPECT_STREQ(expected, text);
    EXPECT_EQ(length, InetGetLocalAddressStringA(h, nullptr, 0)) << "measures";
    // A count of zero measures even when a buffer is given, unlike the local name and the address
    // list, which refuse a buffer with no room. With room for 5 the text is cut to 4 characters,
    // and the result is then the stored length, not the full one.
    EXPECT_EQ(length, InetGetLocalAddressStringA(h, text, 0));
    EXPECT_EQ(4, InetGetLocalAddressStringA(h, text, 5));
    EXPECT_STREQ("127,", text);

    std::vector<WCHAR> wide(1 << 22, L'x');
    EXPECT_EQ(length, InetGetLocalAddressStringW(h, wide.data(), static_cast<INT>(wide.size())));
    EXPECT_EQ(Wide(expected), wide.data());
    WCHAR shortWide[5];
    EXPECT_EQ(4, InetGetLocalAddressStringW(h, shortWide, 5));
    EXPECT_STREQ(L"127,", shortWide);
    EXPECT_EQ(length, InetGetLocalAddressStringW(h, nullptr, 0));

    InetSetLastError(0);
    // Here INVALID_SOCKET is an error; it does not mean the host itself as it does for
    // InetGetLocalAddress.
    EXPECT_EQ(-1, InetGetLocalAddressStringA(INVALID_SOCKET, text, sizeof(text)));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

// ---- Host aliases --------------------------------------------------------------------------

// The list the provider's entry makes: the name, each alias, each with its NUL, one more NUL.
std::string ProviderAliasList(const char *host)
{
    unsigned long address = inet_addr(host);
    hostent *entry = address != INADDR_NONE
                         ? gethostbyaddr(reinterpret_cast<const char *>(&address), 4, AF_INET)
                         : gethostbyname(host);
    if (!entry)
        return "";
    // The NUL is appended as a character. Written as a string literal it would add nothing,
    // because the text of the literal would end before it.
    std::string list = std::string(entry->h_name) + '\0';
    for (char **a = entry->h_aliases; a && *a; a++)
        list += std::string(*a) + '\0';
    return list + '\0';
}

// Expects the measured size to be exactly the size that suffices: n units succeed and one less
// fails. The host names cover a plain name, an address as text and the machine's own name.
TEST_F(Identity, AliasListsHaveTheSizesTheyMeasure)
{
    const std::string hosts[] = {"localhost", "127.0.0.1", ProviderHostName()};
    for (const std::string &host : hosts) {
        SCOPED_TRACE(host);
        const std::string expected = ProviderAliasList(host.c_str());
        ASSERT_FALSE(expected.empty());
        const INT n = static_cast<INT>(expected.size());
        // Without aliases the first NUL is followed only by the closing one: "localhost" has its
        // NUL at 9 and a size of 11, and 9 + 2 is not less than 11. An alias makes the list longer
        // and the test true.
        const bool hasAliases = expected.find('\0') + 2 < expected.size();
        EXPECT_EQ(n, InetEnumHostAliasesA(host.c_str(), nullptr, 0));
        std::vector<char> buffer(n + 4, 'x');
        EXPECT_EQ(n, InetEnumHostAliasesA(host.c_str(), buffer.data(), n));
        EXPECT_EQ(expected, std::string(buffer.data(), n));
        InetSetLastError(0);
        EXPECT_EQ(-1, InetEnumHostAliasesA(host.c_str(), buffer.data(), n - 1));
        // The error for a buffer one byte short depends on the list: too small when there are
        // aliases, an invalid parameter when the name stands alone.
        EXPECT_EQ(hasAliases ? LN_ERROR_BUFFER_TOO_SMALL : LN_ERROR_INVALID_PARAMETER,
                  InetGetLastError());

        // The W form counts bytes: twice the ANSI list.
        std::wstring wideExpected = Wide(expected);
        // Both the count passed and the result are in bytes, so the array of n + 4 units is
        // offered as 2 * n. One byte less is refused with the same error whether or not there are
        // aliases, unlike the A form.
        EXPECT_EQ(2 * n, InetEnumHostAliasesW(Wide(host).c_str(), nullptr, 0));
        std::vector<WCHAR> wide(n + 4, L'x');
        EXPECT_EQ(2 * n, InetEnumHostAliasesW(Wide(host).c_str(), wide.data(), 2 * n));
        // The length is given explicitly because the list contains NULs; built from the pointer
        // alone, the string would end after the first name.
        EXPECT_EQ(wideExpected, std::wstring(wide.data(), n));
        InetSetLastError(0);
        EXPECT_EQ(-1, InetEnumHostAliasesW(Wide(host).c_str(), wide.data(), 2 * n - 1));
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    }
    const struct {
        const char *host;
        DWORD error;
    } failures[] = {{nullptr, LN_ERROR_INVALID_HOSTNAME},
                    {"", LN_ERROR_INVALID_HOSTNAME},
                    {"no-such-host.invalid", LN_ERROR_INVALID_HOSTNAME}};
    for (const auto &f : failures) {
        InetSetLastError(0);
        EXPECT_EQ(-1, InetEnumHostAliasesA(f.host, nullptr, 0));
        EXPECT_EQ(f.error, InetGetLastError());
    }
}

// ---- Services ------------------------------------------------------------------------------

TEST_F(Identity, ServicesByNumberAndByName)
{
    // The provider takes the port in network order. Its name for port 80 is copied at once, since
    // the servent is storage that Winsock reuses, and it then serves as the expected value in both
    // directions.
    servent *http = getservbyport(htons(80), nullptr);
    ASSERT_NE(nullptr, http);
    const std::string httpName = http->s_name;
    // Text made of digits is judged as a number and must lie from 1 to 65535. The 20-digit row
    // would not fit 32 bits and has to be refused, not wrapped into range. Other text is looked up
    // as a service name and fails with a different error.
    const struct {
        const char *text;
        INT port;
        DWORD error;
    } ports[] = {
        {"80", 80, 0},
        {"65535", 65535, 0},
        {httpName.c_str(), 80, 0},
        {"0", -1, LN_ERROR_INVALID_SERVICE_PORT},
        {"65536", -1, LN_ERROR_INVALID_SERVICE_PORT},
        {"99999999999999999999", -1, LN_ERROR_INVALID_SERVICE_PORT},
        {"no-such-service", -1, LN_ERROR_INVALID_SERVICE_NAME},
        {"", -1, LN_ERROR_INVALID_PARAMETER},
        {nullptr, -1, LN_ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : ports) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        InetSetLastError(0);
        EXPECT_EQ(c.port, InetGetServicePortA(c.text));
        EXPECT_EQ(c.error, InetGetLastError());
        InetSetLastError(0);
        EXPECT_EQ(c.port, InetGetServicePortW(c.text ? Wide(c.text).c_str() : nullptr));
        EXPECT_EQ(c.error, InetGetLastError());
    }

    char name[64];
    EXPECT_TRUE(InetGetServiceNameA(80, name, sizeof(name)));
    EXPECT_EQ(httpName, name);
    EXPECT_TRUE(InetGetServiceNameA(80, nullptr, 0)) << "only asks";
    // A cut name still counts as success: three units hold two characters and the NUL, so "http"
    // would come back as "ht". The caller cannot tell from the result that the name is incomplete.
    EXPECT_TRUE(InetGetServiceNameA(80, name, 3));
    EXPECT_EQ(httpName.substr(0, 2), name);
    std::vector<WCHAR> wide(1 << 22, L'x');
    EXPECT_TRUE(InetGetServiceNameW(80, wide.data(), static_cast<INT>(wide.size())));
    EXPECT_EQ(Wide(httpName), wide.data());
    WCHAR shortWide[3];
    EXPECT_TRUE(InetGetServiceNameW(80, shortWide, 3));
    EXPECT_EQ(Wide(httpName.substr(0, 2)), shortWide);

    // The function takes an unsigned port, so -1 arrives as 4294967295. It has to be refused as it
    // stands; reduced to 16 bits it would become 65535, which is in the valid range.
    const struct {
        UINT port;
        DWORD error;
    } unknown[] = {{0, LN_ERROR_INVALID_SERVICE_PORT},
                   {65536, LN_ERROR_INVALID_SERVICE_PORT},
                   {static_cast<UINT>(-1), LN_ERROR_INVALID_SERVICE_PORT}};
    for (const auto &c : unknown) {
        SCOPED_TRACE(c.port);
        InetSetLastError(0);
        EXPECT_FALSE(InetGetServiceNameA(c.port, name, 32));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_FALSE(InetGetServiceNameW(c.port, shortWide, 3));
    }
}

// ---- The hardware address --------------------------------------------------------------------

// The address of the first adapter that qualifies, asked of NetBIOS here; "" when none.
std::string NetbiosAdapterAddress()
{
    LANA_ENUM adapters = {};
    NCB ncb = {};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&adapters);
    ncb.ncb_length = sizeof(adapters);
    if (Netbios(&ncb) != NRC_GOODRET)
        return "";
    for (int i = 0; i < adapters.length; i++) {
        // NetBIOS wants an adapter reset by a process before that process uses it. The result is
        // not looked at, because the status query after it decides whether the adapter counts.
        NCB reset = {};
        reset.ncb_command = NCBRESET;
        reset.ncb_lana_num = adapters.lana[i];
        Netbios(&reset);
        // The status call writes the adapter's name table after the fixed structure, so the union
        // adds room behind it while still giving access to the fields by name.
        union {
            ADAPTER_STATUS s;
            UCHAR bytes[600];
        } status = {};
        NCB query = {};
        query.ncb_command = NCBASTAT;
        query.ncb_lana_num = adapters.lana[i];
        // The call name is a fixed-length field padded with blanks, not a terminated string. An
        // asterisk in the first place asks for the local adapter's own status.
        memset(query.ncb_callname, ' ', NCBNAMSZ);
        query.ncb_callname[0] = '*';
        query.ncb_buffer = status.bytes;
        query.ncb_length = sizeof(status);
        if (Netbios(&query) != NRC_GOODRET)
            continue;
        const UCHAR *a = status.s.adapter_address;
        // The six bytes joined by OR are zero only if each of them is zero, so this first test
        // drops an adapter without an address. The type and the two sizes must match as well.
        if ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0 ||
            (status.s.adapter_type != 0xFF && status.s.adapter_type != 0xFE) ||
            status.s.max_dgram_size != 512 || status.s.max_sess_pkt_size != 0xFFFF)
            continue;
        char text[32];
        // Two digits for each byte keep the text at 17 characters: a byte of 10 is written as
        // "0A".
        wsprintfA(text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        return text;
    }
    return "";
}

// Wine's one adapter reports no datagram size of 512, so there the answer is none, with the
// last error left as it was.
TEST_F(Identity, PhysicalAddressIsTheFirstQualifyingAdapters)
{
    // The expected answer depends on the machine, so the test covers both outcomes: with an
    // address the buffer must hold it, without one the call must fail and leave the buffer's
    // earlier text in place.
    const std::string expected = NetbiosAdapterAddress();
    char text[32] = "unchanged";
    InetSetLastError(0x1234);
    // The value is read back, so the later comparison is with what the library really holds after
    // the call above.
    DWORD before = InetGetLastError();
    EXPECT_EQ(!expected.empty(), InetGetPhysicalAddressA(text, sizeof(text)));
    EXPECT_EQ(expected.empty() ? std::string("unchanged") : expected, text);
    WCHAR wide[32] = L"unchanged";
    EXPECT_EQ(!expected.empty(), InetGetPhysicalAddressW(wide, 32));
    EXPECT_EQ(expected.empty() ? std::wstring(L"unchanged") : Wide(expected), wide);
    if (expected.empty())
        EXPECT_EQ(before, InetGetLastError());

    InetSetLastError(0);
    // Bad arguments are refused with an error on every machine, unlike the case of no adapter,
    // which fails without recording one.
    EXPECT_FALSE(InetGetPhysicalAddressA(nullptr, 32));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    InetSetLastError(0);
    EXPECT_FALSE(InetGetPhysicalAddressA(text, 0));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
}

} // namespace
