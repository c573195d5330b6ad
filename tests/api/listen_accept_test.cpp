// Listening, accepting and rejecting through the exported functions, with real clients:
// curl, a python3 client, the library's own connect and test-side sockets.
#include "library_fixture.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

// The value is in network byte order: PortZeroLetsTheProviderChoose compares the same constant
// with sin_addr.s_addr without converting it.
const DWORD kLoopback = INET_ADDRESS_LOOPBACK;
// The number has to be WM_USER or higher. BadWindowOrMessageLeavesNoListener shows that WM_USER -
// 1 is refused with LN_ERROR_INVALID_PARAMETER.
const UINT kEventMessage = WM_USER + 7;

// Adds nothing to LibraryTest. It gives the synchronous tests their suite name and is the base
// that AsyncListening extends with a window.
struct Listening : LibraryTest {};

// Whether a test-side socket can be bound to 127.0.0.1:port right now (then closed again).
bool PortIsFree(unsigned short port)
{
    // The probe socket never asks for address reuse, so a port that somebody listens on makes the
    // bind fail. The answer holds only for the moment of the call, because the port is released
    // again before it is returned.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = LoopbackAddress(port);
    bool free = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    closesocket(s);
    return free;
}

// The first reserved port, from 1023 down, that nobody holds; 0 when none.
unsigned short FirstFreeReservedPort()
{
    // Callers compare the result with the port InetListen picked for INET_PORT_RESERVED, so the
    // direction matters: with 1023 held and 1022 free, the answer is 1022. The lowest port tried
    // is 513.
    for (unsigned short port = 1023; port >= 513; port--)
        if (PortIsFree(port))
            return port;
    return 0;
}

BOOL OptionOf(SOCKET h, DWORD option)
{
    // Starts out nonzero so that an option the library never wrote cannot pass for one that is
    // off.
    BOOL on = 2;
    EXPECT_EQ(0, InetGetOption(h, option, &on));
    return on;
}

// A file below the build tree named for this test, with its Unix path (for Linux
// programs) and its Windows path (for this program).
struct ResultFile {
    // Both strings name the same file. The Unix form goes into command lines, the Windows form
    // into the file calls of this process.
    std::string unixPath, windowsPath;
    explicit ResultFile(const char *tag)
    {
        char name[128];
        // The tag keeps the files of one run apart, and the process id keeps test processes from
        // reading each other's results.
        snprintf(name, sizeof(name), "listen_accept_%s_%lu.txt", tag, GetCurrentProcessId());
        unixPath = BinaryPath(name);
        windowsPath = "Z:" + unixPath;
        for (char &c : windowsPath)
            if (c == '/')
                c = '\\';
        // Removes what an earlier process with the same id may have left. WaitFor could otherwise
        // find its text in the old file and return before the new client has written anything.
        DeleteFileA(windowsPath.c_str());
    }
    ~ResultFile() { DeleteFileA(windowsPath.c_str()); }
    std::string Read() const
    {
        // Sharing for writing lets the file be opened while the client still has it open to write.
        // A file that does not exist yet reads as empty text, which WaitFor treats as "not there
        // yet" and polls again.
        HANDLE f =
            CreateFileA(windowsPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return "";
        char buf[4096];
        DWORD got = 0;
        // A single read, so at most the first 4096 bytes are returned, and text beyond them would
        // not be found by WaitFor.
        ReadFile(f, buf, sizeof(buf), &got, nullptr);
        CloseHandle(f);
        return std::string(buf, got);
    }
    // Waits until the file holds text containing `expected` or ms have passed.
    std::string WaitFor(const char *expected, DWORD ms) const
    {
        std::string text;
        DWORD start = GetTickCount();
        // The body runs before the clock is looked at, so the file is read at least once even with
        // ms at 0. On a timeout the last text read is returned, which lets the caller's comparison
        // print what did arrive. The unsigned subtraction stays right when GetTickCount wraps.
        do {
            text = Read();
            if (text.find(expected) != std::string::npos)
                break;
            Sleep(20);
        } while (GetTickCount() - start < ms);
        return text;
    }
};

// Builds a command of the form "python" "client.py" port "result file" "text" and starts it as a
// Unix program, which is why it passes unixPath. A null text drops the last argument altogether
// instead of passing an empty one. CORVNET_PYTHON, when set, replaces /usr/bin/python3.
bool StartPythonClient(unsigned short port, const ResultFile &result, const char *text)
{
    const char *python = getenv("CORVNET_PYTHON");
    char command[2048];
    snprintf(command, sizeof(command), "\"%s\" \"%s\" %u \"%s\"%s%s%s",
             python ? python : "/usr/bin/python3", SourcePath("tests/peers/client.py").c_str(),
             port, result.unixPath.c_str(), text ? " \"" : "", text ? text : "", text ? "\"" : "");
    return StartUnixProgram(command);
}

// Reads from a library handle until `expected` bytes arrived, the end, or ms.
std::string ReadSome(SOCKET h, size_t expected, DWORD ms)
{
    std::string got;
    DWORD start = GetTickCount();
    while (got.size() < expected && GetTickCount() - start < ms) {
        char buf[1024];
        INT n = InetRead(h, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// ---- Listening ---------------------------------------------------------------------------

TEST_F(Listening, PortZeroLetsTheProviderChoose)
{
    // Loopback rather than INET_ADDRESS_ANY: nothing in the tests listens beyond it.
    SOCKET h = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    EXPECT_TRUE(InetIsListening(h));
    EXPECT_FALSE(InetIsConnected(h));
    EXPECT_EQ(INET_STATUS_LISTEN, InetGetStatus(h));
    // Asks Winsock directly, so the address and the port chosen are checked without relying on the
    // library's own queries.
    sockaddr_in a = {};
    int len = sizeof(a);
    ASSERT_EQ(0, getsockname(h, reinterpret_cast<sockaddr *>(&a), &len));
    EXPECT_EQ(static_cast<ULONG>(INET_ADDRESS_LOOPBACK), a.sin_addr.s_addr);
    unsigned short port = ntohs(a.sin_port);
    EXPECT_NE(0, port);
    EXPECT_TRUE(OptionOf(h, INET_OPTION_REUSEADDR)) << "InetListen asks for address reuse";

    // The connect can finish before anybody accepts, because the provider completes it into the
    // listener's queue. That is what lets this test and others connect first and accept afterwards
    // on one thread.
    SOCKET client = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, client);
    SOCKET accepted = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, accepted);
    // The client's own port is the peer port seen from the other side, so equal numbers prove that
    // the accepted handle is this very connection. The later tests identify their callers in the
    // same way.
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(accepted));
    // After a synchronous accept the listener reports idle but still listens.
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    EXPECT_TRUE(InetIsListening(h));
    closesocket(client);
}

TEST_F(Listening, ReservedPortIsTheFirstFreeOneFrom1023Down)
{
    // Has to be worked out before InetListen is called, since afterwards the chosen port is held
    // and the probe would pass over it.
    unsigned short expected = FirstFreeReservedPort();
    if (expected == 0)
        GTEST_SKIP() << "no reserved port can be bound here";
    SOCKET first = InetListen(kLoopback, INET_PORT_RESERVED);
    // Only a refusal for lack of rights skips the test. Any other error falls through to the
    // assertion and fails it.
    if (first == INVALID_SOCKET && InetGetLastError() == LN_ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "the provider refuses reserved ports";
    ASSERT_NE(INVALID_SOCKET, first) << std::hex << InetGetLastError();
    EXPECT_EQ(expected, LocalPortOf(first));
    EXPECT_FALSE(OptionOf(first, INET_OPTION_REUSEADDR)) << "not applied on the reserved path";

    // The first one holds its port now, so the search moves one further down.
    unsigned short next = FirstFreeReservedPort();
    // If the first listener got 1023 and 1022 is free, the probe now gives 1022, and the second
    // listener has to arrive at the same port.
    ASSERT_LT(next, expected);
    SOCKET second = InetListen(kLoopback, INET_PORT_RESERVED);
    ASSERT_NE(INVALID_SOCKET, second) << std::hex << InetGetLastError();
    EXPECT_EQ(next, LocalPortOf(second));

    SOCKET client = RawConnect(LocalPortOf(second));
    ASSERT_NE(INVALID_SOCKET, client);
    SOCKET accepted = InetAccept(second, 5);
    EXPECT_NE(INVALID_SOCKET, accepted);
    closesocket(client);
}

TEST_F(Listening, BadAddressOrPortIsRefusedBeforeAnythingIsMade)
{
    // Every row goes through all six listen functions, and each must report the same error. 65536
    // is the first value that no longer fits a 16-bit port. The second row is wrong in both
    // address and port and so fixes which check comes first.
    struct Case {
        DWORD address;
        UINT port;
        DWORD error;
    } cases[] = {
        {INET_ADDRESS_NONE, 80, LN_ERROR_INVALID_HOSTADDRESS},
        {INET_ADDRESS_NONE, 65536, LN_ERROR_INVALID_HOSTADDRESS}, // the address is checked first
        {INET_ADDRESS_ANY, 65536, LN_ERROR_INVALID_SERVICE_PORT},
        {kLoopback, 0xFFFFFFFF, LN_ERROR_INVALID_SERVICE_PORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " port " << std::dec << c.port);
        InetSetLastError(0);
        EXPECT_EQ(INVALID_SOCKET, InetListen(c.address, c.port));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_EQ(INVALID_SOCKET, InetListenExA(c.address, c.port, 3, 0));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_EQ(INVALID_SOCKET, InetListenExW(c.address, c.port, 0, INET_OPTION_KEEPALIVE));
        EXPECT_EQ(c.error, InetGetLastError());
        // The asynchronous calls get a null window and message 0 as well, yet the address or port
        // error is the one expected. The target of the events must therefore not be judged before
        // the address and the port.
        EXPECT_EQ(INVALID_SOCKET, InetAsyncListen(c.address, c.port, nullptr, 0));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_EQ(INVALID_SOCKET, InetAsyncListenExA(c.address, c.port, 0, 0, nullptr, 0));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_EQ(INVALID_SOCKET, InetAsyncListenExW(c.address, c.port, 0, 0, nullptr, 0));
        EXPECT_EQ(c.error, InetGetLastError());
    }
}

// A plain TEST, not a Listening one, because the call has to be made without the fixture having
// prepared the library.
TEST(ListeningUninitialized, ListenBeforeInitializeFails)
{
    EXPECT_EQ(INVALID_SOCKET, InetListen(INET_ADDRESS_ANY, 0));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
}

TEST_F(Listening, SecondListenerOnATakenPort)
{
    SOCKET first = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, first);
    unsigned short port = LocalPortOf(first);

    // Without address reuse the port is simply taken.
    EXPECT_EQ(INVALID_SOCKET, InetListenExA(kLoopback, port, 0, 0));
    EXPECT_EQ(LN_ERROR_ADDRESS_IN_USE, InetGetLastError());

    // With it, the provider decides: Windows lets the second bind, Wine's provider refuses
    // a port that is listened on.
    SOCKET second = InetListen(kLoopback, port);
    if (second == INVALID_SOCKET) {
        DWORD error = InetGetLastError();
        EXPECT_TRUE(error == LN_ERROR_ACCESS_DENIED || error == LN_ERROR_ADDRESS_IN_USE)
            << std::hex << error;
    } else {
        EXPECT_TRUE(InetIsListening(second));
        // The second listener has to be gone before the client connects below. While both were
        // bound to the port, the connection could land on either of them.
        EXPECT_EQ(0, InetDisconnect(second));
    }

    // The first listener is unharmed.
    SOCKET client = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, client);
    EXPECT_NE(INVALID_SOCKET, InetAccept(first, 5));
    closesocket(client);
}

TEST_F(Listening, ListenExAppliesTheSocketOptionsItKnows)
{
    // Options that do not apply must not make the call fail: broadcast and secure are passed along
    // and a listener is still expected. Address reuse was not asked for and must stay off, unlike
    // with InetListen, which turns it on by itself.
    SOCKET h = InetListenExA(kLoopback, 0, 1,
                             INET_OPTION_KEEPALIVE | INET_OPTION_NODELAY | INET_OPTION_BROADCAST |
                                 INET_OPTION_SECURE);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    EXPECT_TRUE(OptionOf(h, INET_OPTION_KEEPALIVE));
    EXPECT_TRUE(OptionOf(h, INET_OPTION_NODELAY));
    EXPECT_FALSE(OptionOf(h, INET_OPTION_BROADCAST)) << "broadcast means nothing to a listener";
    EXPECT_FALSE(OptionOf(h, INET_OPTION_REUSEADDR));
    EXPECT_FALSE(OptionOf(h, INET_OPTION_INLINE));
}

TEST_F(Listening, DisconnectEndsTheListener)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    unsigned short port = LocalPortOf(h);
    EXPECT_EQ(0, InetDisconnect(h));
    EXPECT_FALSE(InetIsListening(h));
    // Shows that the port itself was given up, not just that the library forgot the handle.
    EXPECT_EQ(INVALID_SOCKET, RawConnect(port)) << "nobody listens there any more";
}

// ---- Synchronous accept --------------------------------------------------------------------

struct TimeoutCall {
    SOCKET socket;
    UINT event;
    DWORD error, param;
    int count;
} g_timeoutCall;

VOID CALLBACK OnTimeout(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    // The list is evaluated before the assignment takes place, so count + 1 still reads the old
    // count.
    g_timeoutCall = {hSocket, nEventId, dwError, dwParam, g_timeoutCall.count + 1};
}

TEST_F(Listening, AcceptTimesOutAndRaisesTheTimeoutEvent)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    // 77 is the caller's own value and must come back unchanged as dwParam.
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_TIMEOUT, OnTimeout, 77));
    g_timeoutCall = {};

    LARGE_INTEGER start = Now();
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 2));
    double waited = ElapsedMs(start);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // The timeout of 2 is in seconds. The bound sits 100 ms below 2000 so that coarse timers do
    // not fail the test.
    EXPECT_GE(waited, 1900.0);

    // No messages are pumped between the accept and this check, so the callback must have run
    // before InetAccept returned.
    EXPECT_EQ(1, g_timeoutCall.count);
    EXPECT_EQ(h, g_timeoutCall.socket);
    EXPECT_EQ(static_cast<UINT>(INET_EVENT_TIMEOUT), g_timeoutCall.event);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, g_timeoutCall.error);
    EXPECT_EQ(77u, g_timeoutCall.param);
    // The listener is kept and accepts as before.
    EXPECT_TRUE(InetIsListening(h));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    SOCKET client = RawConnect(LocalPortOf(h));
    EXPECT_NE(INVALID_SOCKET, InetAccept(h, 5));
    closesocket(client);
}

// A client that connects from a second thread after a delay, while the test thread is already
// blocked in its accept. The test fills in port and delay before starting the thread and may read
// `socket` only after the thread has ended.
struct LateClient {
    unsigned short port;
    DWORD delay;
    SOCKET socket = INVALID_SOCKET;
    static DWORD WINAPI Run(LPVOID p)
    {
        LateClient *self = static_cast<LateClient *>(p);
        Sleep(self->delay);
        self->socket = RawConnect(self->port);
        return 0;
    }
};

TEST_F(Listening, AcceptWithTimeoutZeroWaitsWithoutLimit)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    LateClient late;
    late.port = LocalPortOf(h);
    // Long enough that the accept below begins with an empty queue. If 0 meant "do not wait", the
    // accept would fail before the client even exists.
    late.delay = 1200;
    HANDLE thread = CreateThread(nullptr, 0, LateClient::Run, &late, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    SOCKET accepted = InetAccept(h, 0);
    // Comes before the check of `accepted` because the thread writes into `late`, which lives on
    // this stack. Leaving the test earlier would take the object away from under it.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 15000));
    CloseHandle(thread);
    ASSERT_NE(INVALID_SOCKET, accepted) << std::hex << InetGetLastError();
    EXPECT_EQ(LocalPortOf(late.socket), PeerPortOf(accepted));
    EXPECT_EQ(0, InetGetTimeout(accepted));
    closesocket(late.socket);
}

TEST_F(Listening, AcceptedHandleTakesTheTimeoutOfTheAccept)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    // Values above 1000 are taken as milliseconds and cut down to whole seconds: 5000 gives 5 and
    // 1001 gives 1. Values up to 1000 are seconds already, so 1000 stays 1000. The handle has to
    // report the converted number, and 0 stays 0.
    struct {
        UINT given, seconds;
    } cases[] = {{5000, 5}, {1001, 1}, {1000, 1000}, {30, 30}, {0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.given);
        SOCKET client = RawConnect(LocalPortOf(h));
        ASSERT_NE(INVALID_SOCKET, client);
        SOCKET accepted = InetAccept(h, c.given); // the caller is already waiting
        ASSERT_NE(INVALID_SOCKET, accepted);
        EXPECT_EQ(static_cast<INT>(c.seconds), InetGetTimeout(accepted));
        closesocket(client);
    }
}

TEST_F(Listening, AcceptedHandleIsTheServerSideOfTheConnection)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    unsigned short port = LocalPortOf(h);
    SOCKET client = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, client) << std::hex << InetGetLastError();

    SOCKET server = InetAcceptExA(h, 5, INET_OPTION_KEEPALIVE, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_NE(h, server);
    EXPECT_TRUE(InetIsConnected(server));
    EXPECT_FALSE(InetIsListening(server));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(server));
    EXPECT_EQ(port, LocalPortOf(server));
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(server));

    ASSERT_EQ(6, InetWrite(client, "ping\r\n", 6));
    EXPECT_EQ("ping\r\n", ReadSome(server, 6, 5000));
    ASSERT_EQ(6, InetWrite(server, "pong\r\n", 6));
    EXPECT_EQ("pong\r\n", ReadSome(client, 6, 5000));

    EXPECT_EQ(0, InetDisconnect(server));
    char buf[8];
    // A read of 0 is the orderly end. A reset would have shown up as an error instead.
    EXPECT_EQ(0, InetRead(client, buf, sizeof(buf))) << "the client sees the orderly end";
    EXPECT_EQ(0, InetDisconnect(client));
}

TEST_F(Listening, CurlGetsAnAnswerFromAnAcceptedHandle)
{
    // The attribute query needs the Windows form of the path, while the command below starts the
    // same program by its Unix path.
    if (GetFileAttributesA("Z:\\usr\\bin\\curl") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "curl is not installed";
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    ResultFile body("curl");
    char command[1024];
    snprintf(command, sizeof(command),
             "/usr/bin/curl -s --max-time 10 -o \"%s\" http://127.0.0.1:%u/corvnet/hello",
             body.unixPath.c_str(), LocalPortOf(h));
    ASSERT_TRUE(StartUnixProgram(command));

    SOCKET server = InetAccept(h, 15);
    ASSERT_NE(INVALID_SOCKET, server) << std::hex << InetGetLastError();
    std::string request;
    DWORD start = GetTickCount();
    // The request may arrive in pieces. Asking ReadSome for one byte makes it return with whatever
    // the first read brought, and the loop adds such pieces until the blank line that ends an HTTP
    // header. An empty piece means the end, an error or no data in time.
    while (request.find("\r\n\r\n") == std::string::npos && GetTickCount() - start < 10000) {
        std::string more = ReadSome(server, 1, 10000);
        if (more.empty())
            break;
        request += more;
    }
    // Position 0 means the request starts with this line; finding it further on would not do.
    EXPECT_EQ(0u, request.find("GET /corvnet/hello HTTP/1.1\r\n")) << request;
    EXPECT_NE(std::string::npos, request.find("User-Agent: curl/")) << request;

    // The Content-Length of 16 counts "hello from corv" with its 15 characters plus the newline.
    // The two must be changed together. The terminating zero of the array is left out of the write
    // by sizeof(reply) - 1.
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\nhello from corv\n";
    ASSERT_EQ(static_cast<INT>(sizeof(reply) - 1), InetWrite(server, reply, sizeof(reply) - 1));
    EXPECT_EQ(0, InetDisconnect(server));
    EXPECT_EQ("hello from corv\n", body.WaitFor("hello from corv\n", 10000));
}

TEST_F(Listening, PythonClientTalksToAnAcceptedHandle)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    ResultFile result("python");
    ASSERT_TRUE(StartPythonClient(LocalPortOf(h), result, "hello from python"));

    SOCKET server = InetAccept(h, 15);
    ASSERT_NE(INVALID_SOCKET, server) << std::hex << InetGetLastError();
    // 17 is the length of "hello from python". Fewer bytes would let ReadSome return early with
    // part of the text.
    EXPECT_EQ("hello from python", ReadSome(server, 17, 10000));
    ASSERT_EQ(18, InetWrite(server, "hello from corvnet", 18));
    EXPECT_EQ(0, InetDisconnect(server));
    // The client's file is expected to close with an "end:" line that tells how the connection
    // ended, so waiting for that word means waiting for the complete result. The disconnect above
    // is what should produce "eof" there.
    EXPECT_EQ("data:hello from corvnet\nend:eof\n", result.WaitFor("end:", 10000));
}

TEST_F(Listening, SecureAcceptFailsCleanlyAndLeavesTheCallerQueued)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, client);

    // Only the size is set and the remaining members are zero. That is why dwProtocol still being
    // 0 further down shows that the failed accept wrote nothing into it.
    SECURITYCREDENTIALSA ansi = {sizeof(ansi)};
    EXPECT_EQ(INVALID_SOCKET, InetAcceptExA(h, 5, INET_OPTION_SECURE, nullptr));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());
    EXPECT_EQ(INVALID_SOCKET, InetAcceptExA(h, 5, INET_OPTION_SECURE, &ansi));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());
    EXPECT_EQ(0u, ansi.dwProtocol) << "nothing was bound";

    SECURITYCREDENTIALSW wide = {sizeof(wide)};
    wide.lpszCertName = const_cast<LPWSTR>(L"server \u00e9");
    EXPECT_EQ(INVALID_SOCKET, InetAcceptExW(h, 5, INET_OPTION_SECURE, &wide));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());
    // Window and message are unusable here, but the security error must be reported, so it comes
    // ahead of any complaint about them.
    EXPECT_EQ(INVALID_SOCKET, InetAsyncAcceptExW(h, 5, INET_OPTION_SECURE, nullptr, nullptr, 0));
    EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError());

    // A wide record too small to be one is refused before anything else.
    wide.dwSize = 39;
    // Security is not requested this time, yet the record's size is still checked. Passing a
    // record at all is enough to have it validated.
    EXPECT_EQ(INVALID_SOCKET, InetAcceptExW(h, 5, 0, &wide));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());

    // The caller is still queued; a plain accept takes it.
    SOCKET server = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(server));
    closesocket(client);
}

TEST_F(Listening, WideAcceptWithCredentialsButNoSecurityWorks)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET client = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, client);
    SECURITYCREDENTIALSW wide = {sizeof(wide)};
    wide.lpszCertStore = const_cast<LPWSTR>(L"MY");
    // 3000 is above 1000 and so counts as milliseconds, which makes the handle's timeout 3
    // seconds. The certificate store named in the record has no effect without INET_OPTION_SECURE.
    SOCKET server = InetAcceptExW(h, 3000, 0, &wide);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_EQ(3, InetGetTimeout(server));
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(server));
    closesocket(client);
}

// ---- Reject --------------------------------------------------------------------------------

TEST_F(Listening, RejectWithNothingPendingWouldBlock)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    // Cleared first so that the error checked below can only come from the reject.
    InetSetLastError(0);
    EXPECT_FALSE(InetReject(h));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    EXPECT_TRUE(InetIsListening(h));
}

TEST_F(Listening, RejectEndsThePendingConnection)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    ResultFile result("reject");
    ASSERT_TRUE(StartPythonClient(LocalPortOf(h), result, nullptr));
    // Wait until the caller is queued.
    fd_set set;
    // A listening socket turns readable when a connection is queued. The wait is needed because
    // InetReject does not wait itself: called before the client has connected, it would fail with
    // LN_ERROR_OPERATION_WOULD_BLOCK. Winsock ignores the first argument of select.
    FD_ZERO(&set);
    FD_SET(h, &set);
    timeval tv = {15, 0};
    ASSERT_EQ(1, select(0, &set, nullptr, nullptr, &tv));

    EXPECT_TRUE(InetReject(h));
    std::string seen = result.WaitFor("end:", 10000);

    // It was taken off the queue and no handle was made for it.
    EXPECT_FALSE(InetReject(h));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    // Waits a full second, so a connection that was only put back in the queue would be found
    // here.
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 1));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());

    // The zero linger makes the close a reset, with no orderly end of data before it.
    EXPECT_EQ("data:\nend:reset\n", seen);
}

TEST_F(Listening, AbortOfAnAcceptedConnectionIsSeenAsAReset)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    ResultFile result("abort");
    ASSERT_TRUE(StartPythonClient(LocalPortOf(h), result, nullptr));
    SOCKET accepted = InetAccept(h, 15);
    ASSERT_NE(INVALID_SOCKET, accepted) << std::hex << InetGetLastError();
    ASSERT_EQ(4, InetWrite(accepted, "data", 4));
    Sleep(200); // let the bytes reach the client before the reset overtakes them
    EXPECT_EQ(0, InetAbortConnection(accepted));
    // The client has to report both the four bytes written before the abort and the reset that
    // followed them.
    EXPECT_EQ("data:data\nend:reset\n", result.WaitFor("end:", 10000));

    // A disconnect, by contrast, is an orderly end.
    ResultFile orderly("disconnect");
    ASSERT_TRUE(StartPythonClient(LocalPortOf(h), orderly, nullptr));
    accepted = InetAccept(h, 15);
    ASSERT_NE(INVALID_SOCKET, accepted);
    EXPECT_EQ(0, InetDisconnect(accepted));
    EXPECT_EQ("data:\nend:eof\n", orderly.WaitFor("end:", 10000));
}

TEST_F(Listening, RejectTakesOnlyTheFirstCaller)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    // The order of these two connects is the order in the queue, so the reject must hit `first`
    // and leave `second` for the accept.
    SOCKET first = RawConnect(LocalPortOf(h));
    SOCKET second = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, first);
    ASSERT_NE(INVALID_SOCKET, second);
    EXPECT_TRUE(InetReject(h));
    SOCKET server = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_EQ(LocalPortOf(second), PeerPortOf(server));
    char buf[4];
    // Accepts 0 as well as a negative result. Whether the client sees an end or an error does not
    // matter here, only that no bytes came.
    EXPECT_GE(0, RawRecvAll(first, buf, sizeof(buf), 2000)) << "the first caller got no data";
    closesocket(first);
    closesocket(second);
}

// ---- Threads -------------------------------------------------------------------------------

struct OtherAccept {
    SOCKET listener;
    UINT timeout;
    SOCKET accepted = INVALID_SOCKET;
    DWORD acceptError = 0;
    BOOL rejected = TRUE;
    DWORD rejectError = 0;
    INT timeoutThere = -2;
    BOOL disconnectedThere = FALSE;

    static DWORD WINAPI Run(LPVOID p)
    {
        OtherAccept *self = static_cast<OtherAccept *>(p);
        InetInitializeA(nullptr, nullptr); // a last error of this thread's own
        // A reject is reserved for the listener's owner and must fail here with
        // LN_ERROR_NOT_HANDLE_OWNER, while the accept that follows is open to any thread.
        self->rejected = InetReject(self->listener);
        self->rejectError = InetGetLastError();
        self->accepted = InetAccept(self->listener, self->timeout);
        self->acceptError = InetGetLastError();
        // Has to be asked on this thread, which owns the accepted handle. The same query from the
        // test thread is refused.
        self->timeoutThere = InetGetTimeout(self->accepted);
        InetUninitialize();
        return 0;
    }
};

TEST_F(Listening, AcceptOnAnotherThreadGivesThatThreadTheHandle)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    OtherAccept other;
    other.listener = h;
    other.timeout = 10;
    HANDLE thread = CreateThread(nullptr, 0, OtherAccept::Run, &other, 0, nullptr);
    ASSERT_NE(nullptr, thread);

    // While that thread waits, every other accept or reject on the listener is refused.
    DWORD start = GetTickCount();
    // The refusals below are only certain once the other accept is really waiting, so the test
    // polls for that, for 5 seconds at most. The client connects after those checks, because its
    // arrival ends the wait.
    while (!InetIsBlocking(h) && GetTickCount() - start < 5000)
        Sleep(5);
    ASSERT_TRUE(InetIsBlocking(h));
    EXPECT_EQ(INET_STATUS_ACCEPT, InetGetStatus(h));
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 1));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    EXPECT_FALSE(InetReject(h));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());

    SOCKET client = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, client);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 15000));
    CloseHandle(thread);

    EXPECT_FALSE(other.rejected);
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, other.rejectError);
    ASSERT_NE(INVALID_SOCKET, other.accepted) << std::hex << other.acceptError;
    EXPECT_EQ(10, other.timeoutThere);
    EXPECT_EQ(LocalPortOf(client), PeerPortOf(other.accepted));
    // The handle is the accepting thread's: the state queries answer, the rest refuses.
    EXPECT_TRUE(InetIsConnected(other.accepted));
    EXPECT_EQ(INET_ERROR, InetGetTimeout(other.accepted));
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, InetGetLastError());
    // The listener is free again once the other thread's accept has finished.
    EXPECT_FALSE(InetIsBlocking(h));
    closesocket(client);
}

TEST_F(Listening, AcceptOnAHandleThatDoesNotListenIsRefusedAndLeavesItAlone)
{
    unsigned short port = 0;
    SOCKET server = RawListen(&port);
    SOCKET h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET peer = RawAccept(server, 5000);
    ASSERT_NE(INVALID_SOCKET, peer);
    for (bool dataWaiting : {false, true}) {
        SCOPED_TRACE(dataWaiting ? "with data waiting" : "idle");
        // Waiting data makes the connected socket readable, just as a queued caller does with a
        // listener. The second round checks that the accept does not mistake one for the other or
        // consume the bytes.
        if (dataWaiting)
            ASSERT_EQ(2, send(peer, "hi", 2, 0));
        // Any thread may accept on a listener: another thread's connected handle is the case
        // that reaches the accept at all.
        struct Seen {
            SOCKET result;
            DWORD error, ms;
        } seen = {};
        OnOtherThread([&]() -> DWORD {
            DWORD start = GetTickCount();
            seen.result = InetAccept(h, 2);
            seen.error = InetGetLastError();
            seen.ms = GetTickCount() - start;
            return 0;
        });
        EXPECT_EQ(INVALID_SOCKET, seen.result);
        EXPECT_EQ(LN_ERROR_INVALID_HANDLE, seen.error);
        // The accept was given 2 seconds, so finishing in under one rules out that it ran into its
        // timeout.
        EXPECT_LT(seen.ms, 1000u) << "refused at once, without a wait";
        EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
        EXPECT_FALSE(InetIsBlocking(h));
        EXPECT_TRUE(InetIsConnected(h));
    }
    // Zeroed so that the two bytes read are followed by a terminator for the string comparison.
    char got[4] = {};
    EXPECT_EQ(2, InetRead(h, got, sizeof(got))) << "the waiting bytes are still the owner's";
    EXPECT_STREQ("hi", got);
    EXPECT_EQ(0, InetDisconnect(h));
    closesocket(peer);
    closesocket(server);
}

TEST_F(Listening, TimeoutOnAnotherThreadIsReportedThere)
{
    SOCKET h = InetListen(kLoopback, 0);
    ASSERT_NE(INVALID_SOCKET, h);
    OtherAccept other;
    other.listener = h;
    // No client connects in this test, so the accept has to run out after one second, and the
    // error must be found on the thread that made the call.
    other.timeout = 1;
    HANDLE thread = CreateThread(nullptr, 0, OtherAccept::Run, &other, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 15000));
    CloseHandle(thread);
    EXPECT_EQ(INVALID_SOCKET, other.accepted);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, other.acceptError);
    // A timed-out accept must clear the busy state too, or the listener would refuse every later
    // accept as being in progress.
    EXPECT_FALSE(InetIsBlocking(h));
    EXPECT_TRUE(InetIsListening(h));
}

// ---- Asynchronous listeners ----------------------------------------------------------------

struct AsyncListening : Listening {
    // Has to stay declared before `window`. Members are initialized in declaration order, and
    // `window` copies the handle out of this object.
    EventRecorder events{kEventMessage};
    HWND window = events.hWnd;
    void SetUp() override
    {
        Listening::SetUp();
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // without a window.
        ASSERT_NE(nullptr, window);
    }
};

TEST_F(AsyncListening, BadWindowOrMessageLeavesNoListener)
{
    SOCKET h = InetAsyncListen(kLoopback, 0, reinterpret_cast<HWND>(0x12345), kEventMessage);
    EXPECT_EQ(INVALID_SOCKET, h);
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    // WM_USER - 1 is the highest message number below the range an application may use, which
    // tests the limit exactly.
    h = InetAsyncListenExA(kLoopback, 0, 0, 0, window, WM_USER - 1);
    EXPECT_EQ(INVALID_SOCKET, h);
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
}

TEST_F(AsyncListening, AcceptWithNothingPendingWouldBlockAtOnce)
{
    SOCKET h = InetAsyncListen(kLoopback, 0, window, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    LARGE_INTEGER start = Now();
    EXPECT_EQ(INVALID_SOCKET, InetAccept(h, 5));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    // The accept was given 5 seconds, so staying under 4.5 shows that this timeout was not waited
    // out.
    EXPECT_LT(ElapsedMs(start), 4500.0) << "an asynchronous listener is not waited on";
    // Nor is it polled by a reject: the provider's accept has nothing to give.
    EXPECT_FALSE(InetReject(h));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    // A synchronous accept that fails leaves its listener at INET_STATUS_IDLE. Here nothing was
    // waited for, and the status remains at listening.
    EXPECT_EQ(INET_STATUS_LISTEN, InetGetStatus(h));
}

TEST_F(AsyncListening, ConnectEventArrivesBeforeTheAcceptReturns)
{
    SOCKET h = InetAsyncListen(kLoopback, 0, window, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    SOCKET client = RawConnect(LocalPortOf(h));
    ASSERT_NE(INVALID_SOCKET, client);
    // Events reach the recorder as window messages, so this thread has to pump for them to arrive.
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_ACCEPT) == 1; }, 5000));

    SOCKET server = InetAsyncAccept(h, 5, window, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, server) << std::hex << InetGetLastError();
    // Counted before any message of the thread was pumped again.
    EXPECT_EQ(1u, events.Count(server, INET_EVENT_CONNECT));
    EXPECT_EQ(0u, events.Find(server, INET_EVENT_CONNECT)->error());
    EXPECT_TRUE(InetIsConnected(server));
    EXPECT_EQ(5, InetGetTimeout(server));

    // The new handle has events of its own: data and the peer's close reach the window.
    ASSERT_EQ(4, send(client, "data", 4, 0));
    ASSERT_TRUE(events.PumpUntilCount(server, INET_EVENT_READ, 1, 5000));
    char buf[8];
    EXPECT_EQ(4, InetRead(server, buf, sizeof(buf)));
    closesocket(client);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(server, INET_EVENT_DISCONNECT) == 1; }, 5000));
    // The peer's close belongs to the accepted handle alone and must not be reported for the
    // listener it came from.
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_DISCONNECT));
}

TEST_F(AsyncListening, AcceptEventComesOncePerPendingConnection)
{
    SOCKET h = InetAsyncListen(kLoopback, 0, window, kEventMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    unsigned short port = LocalPortOf(h);

    SOCKET first = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, first);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_ACCEPT) == 1; }, 5000));
    // Gives a second announcement of the same connection time to turn up before the count is
    // checked.
    PumpFor(300);
    EXPECT_EQ(1u, events.Count(h, INET_EVENT_ACCEPT)) << "announced once while it waits";

    // A plain accept gives a blocking handle without events, and re-arms the listener.
    SOCKET server1 = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, server1) << std::hex << InetGetLastError();
    EXPECT_EQ(LocalPortOf(first), PeerPortOf(server1));
    EXPECT_EQ(0u, events.Count(server1, INET_EVENT_CONNECT));

    SOCKET second = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, second);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_ACCEPT) == 2; }, 5000));
    // Rejecting must re-arm the listener just as accepting does. Otherwise the third connection
    // would never be announced and the wait below would run out.
    EXPECT_TRUE(InetReject(h));
    SOCKET third = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, third);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_ACCEPT) == 3; }, 5000));
    SOCKET server3 = InetAccept(h, 5);
    ASSERT_NE(INVALID_SOCKET, server3);
    // `second` was taken off the queue by the reject, so the next accept has to return `third`.
    EXPECT_EQ(LocalPortOf(third), PeerPortOf(server3));

    // The blocking accepted handle waits for data as a synchronous handle does.
    ASSERT_EQ(2, send(first, "ok", 2, 0));
    EXPECT_EQ("ok", ReadSome(server1, 2, 5000));

    closesocket(first);
    closesocket(second);
    closesocket(third);
    // Pumps once more after the clients have closed, so that a disconnect wrongly sent for the
    // listener would be recorded before the counts are taken.
    PumpFor(300);
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_DISCONNECT)) << "a listener never disconnects";
    EXPECT_EQ(3u, events.Count(h, INET_EVENT_ACCEPT));
}

} // namespace
