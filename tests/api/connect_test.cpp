// Client connections through the exported functions: TCP to real peers, refusals and
// timeouts, the order of the argument checks, UDP handles, local binding, options applied
// by a connect, the wide forms and the asynchronous form.
#include "library_fixture.h"
#include "full_listener.h"
#include <string.h>
#include <string>

namespace {

// Drives the connect functions against live peers on the loopback address and checks the returned
// handle together with the last error. Tests that need a peer call StartPeers first, and the
// others get by with a closed port, a full listener or rejected arguments. RoundTrip shows that a
// TCP handle really carries data. The synchronous tests look at the handle as soon as the call
// returns, while those of the asynchronous TCP form pump an EventRecorder window until the connect
// event arrives. Several tests set the last error beforehand, so that an old value cannot pass for
// the expected one.
struct Connect : LibraryTest {
    LinuxPeers peers;
    void StartPeers() { ASSERT_TRUE(peers.Start()); }
};

// Sends text on the socket and reads the same number of bytes back.
std::string RoundTrip(SOCKET s, const char *text)
{
    // The text must fit in the 256 bytes of buf.
    int len = static_cast<int>(strlen(text));
    // Returned as a string, so the caller's comparison fails and its message shows which half went
    // wrong.
    if (send(s, text, len, 0) != len)
        return "(send failed)";
    char buf[256] = {};
    int got = RawRecvAll(s, buf, len, 5000);
    // A failed or empty read gives an empty string; a negative count must not reach the
    // constructor, which would throw.
    return std::string(buf, got > 0 ? got : 0);
}

TEST_F(Connect, TcpConnectReachesTheEchoPeer)
{
    StartPeers();
    // The timeout of 5 is small enough to count as seconds and comes back unchanged from
    // InetGetTimeout below.
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_TRUE(InetIsConnected(h));
    EXPECT_FALSE(InetIsBlocking(h));
    EXPECT_FALSE(InetIsListening(h));
    EXPECT_FALSE(InetIsConnectionClosed(h));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    EXPECT_EQ(5, InetGetTimeout(h));
    EXPECT_NE(0, LocalPortOf(h));
    // The handle is the socket itself, back in blocking mode.
    EXPECT_EQ("hello", RoundTrip(h, "hello"));
    EXPECT_EQ(0, InetDisconnect(h));
}

TEST_F(Connect, HostNamesAreResolvedByTheProvider)
{
    StartPeers();
    SOCKET h = InetConnectA("localhost", peers.echo, 0, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ("abc", RoundTrip(h, "abc"));
    InetDisconnect(h);
    // The .invalid domain is reserved and never resolves, so the call fails at the name although
    // the port is a good one.
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("no-such-host.invalid", peers.echo, 0, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
}

TEST_F(Connect, ProtocolZeroIsTcp)
{
    StartPeers();
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, 0, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    int type = 0, len = sizeof(type);
    // Asks the provider for the socket's type, which shows what was created whatever the library
    // itself records.
    ASSERT_EQ(0, getsockopt(h, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len));
    EXPECT_EQ(SOCK_STREAM, type);
    EXPECT_EQ("tcp", RoundTrip(h, "tcp"));
    InetDisconnect(h);
}

TEST_F(Connect, ClosedPortIsRefused)
{
    // Clears the error so that the refusal seen below must come from this call.
    InetSetLastError(0);
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, InetGetLastError());
}

TEST_F(Connect, UnansweredConnectTimesOutAfterTheTimeoutInMilliseconds)
{
    // A listener whose queue is full leaves a new connection unanswered, which gives a timeout
    // without leaving the machine.
    FullListener full;
    ASSERT_TRUE(full.Open()) << "the listener's queue did not fill";
    LARGE_INTEGER start = Now();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", full.port, INET_PROTOCOL_TCP, 1001));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // 1001 counts as milliseconds, so the wait was one second, not 1001 or the default 60.
    EXPECT_LT(ElapsedMs(start), 30000.0);
}

TEST_F(Connect, TimeoutsAreConvertedAndStored)
{
    StartPeers();
    // Values above 1000 are milliseconds and are stored as whole seconds, rounded down: 2999 /
    // 1000 = 2. Exactly 1000 is still taken as seconds, and 0 is kept as 0.
    struct {
        UINT given;
        INT stored;
    } cases[] = {{1000, 1000}, {1001, 1}, {2000, 2}, {2999, 2}, {0, 0}, {7, 7}};
    for (auto &c : cases) {
        SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, c.given);
        ASSERT_NE(INVALID_SOCKET, h) << c.given;
        EXPECT_EQ(c.stored, InetGetTimeout(h)) << c.given;
        InetDisconnect(h);
    }
}

// Most rows break several rules at once, and the error shows which check comes first. The order
// is: host text missing, window and message, port, name resolution, protocol, and last the
// resolved address. Thus an unresolvable host with port 0 reports the port, but with port 7 and
// protocol 5 it reports the name.
TEST_F(Connect, ArgumentsAreCheckedInTheirOrder)
{
    // STATIC is a class the system provides, so a real window needs no registration.
    HWND window = CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    // A value that is not null but is expected to belong to no window.
    HWND notAWindow = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x7FFF0));
    // A null window with message 0 passes the window check, which lets those rows reach the later
    // ones. Port 0 is an error for TCP and for protocol 0, while with protocol 5 the protocol is
    // reported instead; 65536 is refused for each protocol tried.
    struct {
        const char *host;
        UINT port;
        INT protocol;
        DWORD options;
        HWND window;
        UINT message;
        DWORD error;
    } cases[] = {
        {nullptr, 7, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_HOSTNAME},
        {"", 7, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_HOSTNAME},
        {nullptr, 0, 5, 0, notAWindow, 0, LN_ERROR_INVALID_HOSTNAME},
        {"127.0.0.1", 0, INET_PROTOCOL_TCP, 0, notAWindow, WM_USER, LN_ERROR_INVALID_PARAMETER},
        {"127.0.0.1", 0, INET_PROTOCOL_TCP, 0, window, WM_USER - 1, LN_ERROR_INVALID_PARAMETER},
        {"127.0.0.1", 0, INET_PROTOCOL_TCP, INET_OPTION_SECURE, nullptr, 0,
         LN_ERROR_INVALID_SERVICE_PORT},
        {"127.0.0.1", 0, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_SERVICE_PORT},
        {"127.0.0.1", 0, 0, 0, nullptr, 0, LN_ERROR_INVALID_SERVICE_PORT},
        {"127.0.0.1", 65536, INET_PROTOCOL_UDP, 0, nullptr, 0, LN_ERROR_INVALID_SERVICE_PORT},
        {"127.0.0.1", 65536, 5, 0, nullptr, 0, LN_ERROR_INVALID_SERVICE_PORT},
        {"127.0.0.1", 0xFFFFFFFF, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_SERVICE_PORT},
        {"no-such-host.invalid", 0, INET_PROTOCOL_TCP, 0, nullptr, 0,
         LN_ERROR_INVALID_SERVICE_PORT},
        {"255.255.255.255", 7, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_HOSTADDRESS},
        {"0.0.0.0", 7, INET_PROTOCOL_TCP, 0, nullptr, 0, LN_ERROR_INVALID_HOSTADDRESS},
        {"0", 7, 0, 0, nullptr, 0, LN_ERROR_INVALID_HOSTADDRESS},
        {"no-such-host.invalid", 7, 5, 0, nullptr, 0, LN_ERROR_INVALID_HOSTNAME},
        {"127.0.0.1", 7, 5, 0, nullptr, 0, LN_ERROR_INVALID_PROTOCOL},
        {"255.255.255.255", 0, 5, 0, nullptr, 0, LN_ERROR_INVALID_PROTOCOL},
        {"127.0.0.1", 7, -1, 0, nullptr, 0, LN_ERROR_INVALID_PROTOCOL},
    };
    int row = 0;
    for (auto &c : cases) {
        // Neighbouring rows often expect the same error, so without this reset a call that set
        // none would pass on the value of the row before.
        InetSetLastError(0);
        EXPECT_EQ(INVALID_SOCKET, InetAsyncConnectExA(c.host, c.port, c.protocol, 5, c.options, 0,
                                                      0, nullptr, c.window, c.message))
            << "row " << row;
        EXPECT_EQ(c.error, InetGetLastError()) << "row " << row;
        row++;
    }
    DestroyWindow(window);
}

// A plain TEST, without the LibraryTest fixture. A dotted address needs no lookup and gets as far
// as the initialization check, while localhost already fails at the lookup and so reports the host
// name.
TEST(ConnectUninitialized, ResolutionComesBeforeTheInitializationCheck)
{
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", 7, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("localhost", 7, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("", 7, INET_PROTOCOL_TCP, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
}

TEST_F(Connect, UdpHandlesAreBoundAndMarkedConnectedWithoutContactingThePeer)
{
    StartPeers();
    struct {
        const char *host;
        UINT port;
    } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 9}, {"255.255.255.255", 9}, {"0.0.0.0", 9}};
    for (auto &c : cases) {
        SOCKET h = InetConnectA(c.host, c.port, INET_PROTOCOL_UDP, 5);
        ASSERT_NE(INVALID_SOCKET, h) << c.host << ":" << c.port;
        EXPECT_TRUE(InetIsConnected(h));
        // Checked before sendto, which would itself bind an unbound socket and hide a missing
        // bind.
        EXPECT_NE(0, LocalPortOf(h)) << "bound to an ephemeral port";
        int type = 0, len = sizeof(type);
        getsockopt(h, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len);
        EXPECT_EQ(SOCK_DGRAM, type);
        // Not connected at the provider: a datagram can go anywhere.
        sockaddr_in peer = LoopbackAddress(peers.udp);
        EXPECT_EQ(2, sendto(h, "hi", 2, 0, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)));
        fd_set r;
        FD_ZERO(&r);
        FD_SET(h, &r);
        // Waiting in select first makes a lost reply fail after 5 seconds instead of blocking recv
        // for good. Winsock ignores the first argument of select.
        timeval tv = {5, 0};
        ASSERT_EQ(1, select(0, &r, nullptr, nullptr, &tv)) << "the peer answers the bound port";
        char reply[64] = {};
        // The peer's answer is longer than the two bytes sent.
        EXPECT_GT(recv(h, reply, sizeof(reply), 0), 2);
        EXPECT_EQ(0, InetDisconnect(h));
    }
}

TEST_F(Connect, ConnectAppliesOnlyTheOptionsOfItsProtocol)
{
    StartPeers();
    // Asks for four options, two of which do not belong to a TCP connect. The call must still
    // succeed and leave those two off.
    SOCKET h = InetConnectExA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5,
                              INET_OPTION_KEEPALIVE | INET_OPTION_NODELAY | INET_OPTION_REUSEADDR |
                                  INET_OPTION_BROADCAST,
                              0, 0, nullptr);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    struct {
        DWORD option;
        BOOL expected;
    } tcp[] = {{INET_OPTION_KEEPALIVE, TRUE},
               {INET_OPTION_NODELAY, TRUE},
               {INET_OPTION_REUSEADDR, FALSE},
               {INET_OPTION_BROADCAST, FALSE},
               {INET_OPTION_INLINE, FALSE}};
    for (auto &c : tcp) {
        // Neither TRUE nor FALSE, so a call that reports success without writing the value fails
        // the comparison.
        BOOL on = 77;
        ASSERT_EQ(0, InetGetOption(h, c.option, &on)) << c.option;
        EXPECT_EQ(c.expected, on) << c.option;
    }
    InetDisconnect(h);

    // The mirror case: broadcast takes effect on a datagram socket and keep-alive does not.
    SOCKET u = InetConnectExA("255.255.255.255", 9, INET_PROTOCOL_UDP, 5,
                              INET_OPTION_BROADCAST | INET_OPTION_KEEPALIVE, 0, 0, nullptr);
    ASSERT_NE(INVALID_SOCKET, u) << std::hex << InetGetLastError();
    BOOL on = FALSE;
    ASSERT_EQ(0, InetGetOption(u, INET_OPTION_BROADCAST, &on));
    EXPECT_TRUE(on);
    // The variable still holds TRUE from the read before, so FALSE has to be written by this call.
    ASSERT_EQ(0, InetGetOption(u, INET_OPTION_KEEPALIVE, &on));
    EXPECT_FALSE(on) << "keep-alive is not a datagram option of a connect";
    InetDisconnect(u);
}

TEST_F(Connect, LocalPortUsesOnlyItsLowSixteenBits)
{
    StartPeers();
    // A port without a listener also serves as a free local port.
    unsigned short free = ClosedTcpPort();
    // The bit above the low sixteen must be dropped: with 5000 free, 70536 is passed and 5000 is
    // bound.
    SOCKET h = InetConnectExA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5, 0,
                              INET_ADDRESS_LOOPBACK, 0x10000u + free, nullptr);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(free, LocalPortOf(h));
    InetDisconnect(h);

    // 65536 has sixteen zero low bits, so it behaves like a local port of 0.
    SOCKET any =
        InetConnectExA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5, 0, 0, 65536, nullptr);
    ASSERT_NE(INVALID_SOCKET, any) << std::hex << InetGetLastError();
    EXPECT_NE(0, LocalPortOf(any)) << "65536 binds port 0: any free port";
    EXPECT_EQ("x", RoundTrip(any, "x"));
    InetDisconnect(any);
}

TEST_F(Connect, LocalBindFailureIsTheProvidersError)
{
    unsigned short busy = 0;
    SOCKET listener = RawListen(&busy);
    // TCP and UDP ports are separate, so the same number has to be occupied in both for the loop
    // below.
    SOCKET datagrams = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = LoopbackAddress(busy);
    ASSERT_EQ(0, bind(datagrams, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    for (INT protocol : {INET_PROTOCOL_TCP, INET_PROTOCOL_UDP}) {
        InetSetLastError(0);
        // The remote port is the listener's own, so a TCP connect could succeed; what fails is
        // binding the local side.
        EXPECT_EQ(INVALID_SOCKET, InetConnectExA("127.0.0.1", busy, protocol, 5, 0,
                                                 INET_ADDRESS_LOOPBACK, busy, nullptr));
        EXPECT_EQ(LN_ERROR_ADDRESS_IN_USE, InetGetLastError()) << protocol;
    }
    closesocket(datagrams);
    closesocket(listener);
}

// A peer that speaks no TLS (it echoes the client's hello back) fails the handshake.
TEST_F(Connect, SecureConnectToAPlainPeerFailsCleanly)
{
    StartPeers();
    SECURITYCREDENTIALSA credentials = {};
    credentials.dwSize = sizeof(credentials);
    // No credentials and a record holding nothing but its size must end in the same error. The
    // cast gives both list elements one type.
    for (LPSECURITYCREDENTIALSA c : {static_cast<LPSECURITYCREDENTIALSA>(nullptr), &credentials}) {
        EXPECT_EQ(INVALID_SOCKET, InetConnectExA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5,
                                                 INET_OPTION_SECURE, 0, 0, c));
        EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
    }
}

TEST_F(Connect, WideFormsConvertTheirArguments)
{
    StartPeers();
    SOCKET h = InetConnectW(L"127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ("wide", RoundTrip(h, "wide"));
    InetDisconnect(h);

    SECURITYCREDENTIALSW credentials = {};
    credentials.dwSize = sizeof(credentials);
    // A string in the record gives the conversion something to do; without INET_OPTION_SECURE the
    // connect still succeeds as a plain one.
    credentials.lpszCertStore = const_cast<LPWSTR>(L"MY");
    // 2000 is taken as milliseconds, so 2 is stored, as in the narrow form.
    h = InetConnectExW(L"localhost", peers.echo, 0, 2000, INET_OPTION_NODELAY, 0, 0, &credentials);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_EQ(2, InetGetTimeout(h));
    BOOL on = FALSE;
    EXPECT_EQ(0, InetGetOption(h, INET_OPTION_NODELAY, &on));
    EXPECT_TRUE(on);
    InetDisconnect(h);

    // The record is converted first: a short one fails before the host is looked at.
    credentials.dwSize = 39;
    EXPECT_EQ(INVALID_SOCKET, InetConnectExW(nullptr, peers.echo, 0, 5, 0, 0, 0, &credentials));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    // The same call with the right size now reports the host, which shows that the earlier error
    // came from the record alone.
    credentials.dwSize = sizeof(credentials);
    EXPECT_EQ(INVALID_SOCKET, InetConnectExW(nullptr, peers.echo, 0, 5, 0, 0, 0, &credentials));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    // With a valid record and host the call gets as far as the handshake, which the echo peer
    // cannot complete.
    EXPECT_EQ(INVALID_SOCKET, InetConnectExW(L"127.0.0.1", peers.echo, 0, 5, INET_OPTION_SECURE, 0,
                                             0, &credentials));
    EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectW(L"", peers.echo, 0, 5));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetConnectW(L"127.0.0.1", ClosedTcpPort(), 0, 5));
    EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, InetGetLastError());

    SOCKET u = InetConnectW(L"127.0.0.1", 0, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, u);
    EXPECT_TRUE(InetIsConnected(u));
    InetDisconnect(u);

    HWND window = CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The port is good and a peer is listening, so the error can only come from a message below
    // WM_USER.
    EXPECT_EQ(INVALID_SOCKET,
              InetAsyncConnectW(L"127.0.0.1", peers.echo, 0, 5, window, WM_USER - 1));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    // A null window is accepted, so the check of port 0 is reached.
    EXPECT_EQ(INVALID_SOCKET,
              InetAsyncConnectExW(L"127.0.0.1", 0, 0, 5, 0, 0, 0, nullptr, nullptr, 0));
    EXPECT_EQ(LN_ERROR_INVALID_SERVICE_PORT, InetGetLastError());
    DestroyWindow(window);
}

// A caller may rely on the last error only after a call has failed: the value set beforehand is
// still there after this success.
TEST_F(Connect, SuccessDoesNotClearTheLastError)
{
    StartPeers();
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    InetDisconnect(h);
}

// The asynchronous form: the window's application message carries the handle in wParam
// and the event id and error in lParam.
const UINT kEventMessage = WM_USER + 5;

TEST_F(Connect, AsyncConnectReportsItsCompletionToTheWindow)
{
    StartPeers();
    EventRecorder events(kEventMessage);
    ASSERT_NE(nullptr, events.hWnd);
    SOCKET h = InetAsyncConnectExA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5,
                                   INET_OPTION_NODELAY, 0, 0, nullptr, events.hWnd, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    // The window's messages have not been pumped yet, so this is the state before the event is
    // handled.
    EXPECT_FALSE(InetIsConnected(h)) << "connected only when the event arrives";
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    BOOL on = FALSE;
    EXPECT_EQ(0, InetGetOption(h, INET_OPTION_NODELAY, &on));
    EXPECT_TRUE(on) << "the options are applied although the connect returned early";
    // Handling the event is what turns the handle into a connected one, so the checks after this
    // line depend on it.
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 10000));
    EXPECT_EQ(0u, events.Find(h, INET_EVENT_CONNECT)->error());
    EXPECT_TRUE(InetIsConnected(h));
    InetDisconnect(h);
}

TEST_F(Connect, RefusedAsyncConnectIsReportedAndReleasesTheHandle)
{
    EventRecorder events(kEventMessage);
    ASSERT_NE(nullptr, events.hWnd);
    // The call itself succeeds and returns a handle although the port is closed; the refusal comes
    // later, with the event.
    SOCKET h = InetAsyncConnectA("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5, events.hWnd,
                                 kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 10000));
    // The event carries 16 bits of error, so it is compared with the low word of the code.
    EXPECT_EQ(LOWORD(LN_ERROR_CONNECTION_REFUSED), events.Find(h, INET_EVENT_CONNECT)->error());
    // The handle is already released, so this call fails and sets the error checked next. For the
    // same reason the test does not disconnect.
    EXPECT_FALSE(InetIsConnected(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

// Nothing is pumped and no peer is started: a datagram handle has no connection to wait for, so it
// is bound and connected when the call returns, unlike the TCP handle above.
TEST_F(Connect, AsyncDatagramHandleIsConnectedAtOnce)
{
    EventRecorder events(kEventMessage);
    ASSERT_NE(nullptr, events.hWnd);
    SOCKET h = InetAsyncConnectA("127.0.0.1", 9, INET_PROTOCOL_UDP, 5, events.hWnd, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_TRUE(InetIsConnected(h));
    EXPECT_NE(0, LocalPortOf(h));
    EXPECT_EQ(0, InetDisconnect(h));
}

} // namespace
