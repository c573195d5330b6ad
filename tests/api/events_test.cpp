// Socket events through the exported functions, as an application meets them: a shared
// event window, a whole connection told by events, callbacks on a handle without a window
// of the application's, callbacks that end their own handle, and refused input.
#include "library_fixture.h"
#include <string>
#include <vector>

namespace {

// The provider posts its notifications to a window as kNotifyMessage; the library's window
// procedure turns them into events, calls OnEvent if it is registered and then sends the window
// kEventMessage. OnEvent logs the call in g_calls and runs g_onEvent, the action chosen by the
// test. The tests pump messages, or call InetProcessEvents for a handle without an application
// window, until the expected calls have arrived. The globals are shared by the tests, so SetUp
// clears them.
const UINT kEventMessage = WM_USER + 11;
const UINT kNotifyMessage = 0x23FF; // what the provider posts for a handle

// Callback calls, with what InetGetLastError said inside.
struct Call {
    SOCKET socket;
    UINT id;
    DWORD error;
    DWORD lastError;
    DWORD param;
};
std::vector<Call> g_calls;
std::string g_received;
// A plain function pointer, so tests can assign only lambdas without captures; what those need to
// reach has to be global or static.
void (*g_onEvent)(SOCKET, UINT) = nullptr;

VOID CALLBACK OnEvent(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    // The call is logged before the action runs, because the action may use the library and change
    // the last error, or disconnect the handle.
    g_calls.push_back({hSocket, nEventId, dwError, InetGetLastError(), dwParam});
    if (g_onEvent)
        g_onEvent(hSocket, nEventId);
}

// Reads whatever is there into g_received.
void ReadAll(SOCKET s)
{
    char buffer[256];
    // One read takes at most 256 bytes. An end or an error adds nothing to g_received.
    INT n = InetRead(s, buffer, sizeof(buffer));
    if (n > 0)
        g_received.append(buffer, n);
}

size_t Calls(SOCKET s, UINT id)
{
    size_t n = 0;
    for (const Call &c : g_calls)
        n += c.socket == s && c.id == id;
    return n;
}

WNDPROC ProcOf(HWND hWnd)
{
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
}

struct Events : LibraryTest {
    LinuxPeers peers;
    EventRecorder events{kEventMessage};
    // Copied from events, which therefore has to stay declared above it: members are initialised
    // in order of declaration.
    HWND window = events.hWnd;

    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_NE(nullptr, window);
        g_calls.clear();
        g_received.clear();
        g_onEvent = nullptr;
    }
    void TearDown() override
    {
        // Cleared before the base teardown, so that a late event cannot run the action of a
        // finished test.
        g_onEvent = nullptr;
        LibraryTest::TearDown();
    }

    SOCKET AsyncConnect(unsigned short port)
    {
        // The handle comes back before the connection stands; callers pump messages until
        // INET_EVENT_CONNECT arrives. A failure is reported here but does not stop the calling
        // test.
        SOCKET h =
            InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, window, kEventMessage);
        EXPECT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        return h;
    }
};

TEST_F(Events, OneWindowServesSeveralHandlesAndIsGivenBackAfterTheLast)
{
    ASSERT_TRUE(peers.Start());
    // Must be read before the first handle takes the window, or there would be nothing to compare
    // with.
    WNDPROC original = ProcOf(window);
    SOCKET a = AsyncConnect(peers.echo), b = AsyncConnect(peers.echo);
    EXPECT_NE(original, ProcOf(window));
    ASSERT_TRUE(PumpUntil(
        [&] {
            return events.Count(a, INET_EVENT_CONNECT) == 1 &&
                   events.Count(b, INET_EVENT_CONNECT) == 1;
        },
        10000));
    EXPECT_TRUE(InetIsConnected(a));
    EXPECT_TRUE(InetIsConnected(b));

    ASSERT_EQ(0, InetDisableEvents(a));
    EXPECT_NE(original, ProcOf(window)) << "b still uses the window";
    // a is a blocking handle now; b still hears of its data.
    ASSERT_EQ(5, InetWrite(a, "hello", 5));
    char buffer[8] = {};
    EXPECT_EQ(5, InetRead(a, buffer, 5));
    ASSERT_EQ(2, InetWrite(b, "hi", 2));
    EXPECT_TRUE(events.PumpUntilCount(b, INET_EVENT_READ, 1, 10000));

    // b is the last handle using the window, so the original procedure returns here, although a is
    // still open.
    ASSERT_EQ(0, InetDisconnect(b));
    EXPECT_EQ(original, ProcOf(window));
    EXPECT_EQ(0, InetDisconnect(a));
}

TEST_F(Events, ConnectionToldByEventsFromConnectToDisconnect)
{
    ASSERT_TRUE(peers.Start("--close-after 40"));
    SOCKET h = AsyncConnect(peers.closer);
    const UINT kAll = INET_EVENT_CONNECT | INET_EVENT_READ | INET_EVENT_DISCONNECT;
    // Registered before any message is pumped, so the connect event is still in the queue and the
    // callback does not miss it.
    ASSERT_EQ(0, InetRegisterEvent(h, kAll, OnEvent, 0));
    g_onEvent = [](SOCKET s, UINT id) {
        if (id == INET_EVENT_READ)
            ReadAll(s);
    };
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    ASSERT_TRUE(PumpUntil([&] { return Calls(h, INET_EVENT_DISCONNECT) > 0; }, 10000));
    // Pumps on for a while, so that a duplicate connect or disconnect event would turn up in the
    // counts below.
    PumpFor(200);

    EXPECT_EQ("0123456789012345678901234567890123456789", g_received);
    std::vector<UINT> order;
    for (const Call &c : g_calls) {
        // Only changes of event are kept, because the data may arrive in several pieces: connect,
        // read, read, disconnect is reduced to connect, read, disconnect.
        if (order.empty() || order.back() != c.id)
            order.push_back(c.id);
        EXPECT_EQ(0u, c.error) << c.id;
        EXPECT_EQ(0u, c.lastError) << "the event's error, not an earlier one";
    }
    std::vector<UINT> expected = {INET_EVENT_CONNECT, INET_EVENT_READ, INET_EVENT_DISCONNECT};
    EXPECT_EQ(expected, order);
    EXPECT_EQ(1u, Calls(h, INET_EVENT_CONNECT));
    EXPECT_EQ(1u, Calls(h, INET_EVENT_DISCONNECT));
    // The window gets the same events after each callback.
    EXPECT_EQ(1u, events.Count(h, INET_EVENT_DISCONNECT));
    EXPECT_EQ(Calls(h, INET_EVENT_READ), events.Count(h, INET_EVENT_READ));
    EXPECT_EQ(0, InetDisconnect(h));
}

TEST_F(Events, NoReadEventOnceTheDataHasBeenRead)
{
    ASSERT_TRUE(peers.Start());
    SOCKET h = AsyncConnect(peers.echo);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_CONNECT) == 1; }, 10000));
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, OnEvent, 0));
    g_onEvent = [](SOCKET s, UINT) { ReadAll(s); };
    ASSERT_EQ(5, InetWrite(h, "hello", 5));
    ASSERT_TRUE(PumpUntil([] { return g_received == "hello"; }, 10000));
    // Lets notifications still on their way arrive before the count is taken, so that a later one
    // cannot be blamed on the message posted below.
    PumpFor(100);
    size_t reads = Calls(h, INET_EVENT_READ);

    // A read notification that comes after the data was taken brings no event.
    events.messages.clear();
    // Imitates the provider's own notification, with the socket in wParam and the network event in
    // the low word of lParam.
    PostMessageA(window, kNotifyMessage, h, MAKELPARAM(FD_READ, 0));
    // Waits until the window has seen the posted message. Only then does an unchanged number of
    // calls prove that it was ignored.
    ASSERT_TRUE(PumpUntil([&] { return events.CountMessages(kNotifyMessage) > 0; }, 5000));
    EXPECT_EQ(reads, Calls(h, INET_EVENT_READ));
    EXPECT_EQ(0, InetDisconnect(h));
}

TEST_F(Events, CallbackMayDisconnectItsOwnHandle)
{
    ASSERT_TRUE(peers.Start("--close-after 8"));
    SOCKET h = AsyncConnect(peers.closer);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ | INET_EVENT_DISCONNECT, OnEvent, 0));
    // Static, so that the lambda can reach it without a capture. The 1 is not the expected 0, so a
    // callback that never ran would show.
    static INT result = 1;
    g_onEvent = [](SOCKET s, UINT) { result = InetDisconnect(s); };
    ASSERT_TRUE(PumpUntil([&] { return Calls(h, INET_EVENT_READ) == 1; }, 10000));
    // Leaves time for the peer's close to arrive, which must not bring a disconnect event for the
    // released handle.
    PumpFor(300);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_READ)) << "no message for a handle that is gone";
    EXPECT_EQ(0u, Calls(h, INET_EVENT_DISCONNECT));
    EXPECT_EQ(INET_ERROR, InetDisconnect(h));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST_F(Events, CallbacksOnASynchronousHandleRunFromProcessEvents)
{
    ASSERT_TRUE(peers.Start());
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    // No window is named here, and the 7 has to come back as the last argument of each callback.
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ | INET_EVENT_WRITE, OnEvent, 7));
    g_onEvent = [](SOCKET s, UINT id) {
        if (id == INET_EVENT_READ)
            ReadAll(s);
    };
    // Events are delivered only while InetProcessEvents runs. The limit of 500 rounds ends the
    // loop if the event never comes.
    for (int i = 0; i < 500 && Calls(h, INET_EVENT_WRITE) == 0; i++)
        ASSERT_TRUE(InetProcessEvents(h, 10));
    // One write event is expected, since Winsock announces writability after connecting and then
    // again only after a send that would have blocked.
    ASSERT_EQ(1u, Calls(h, INET_EVENT_WRITE));
    ASSERT_EQ(4, InetWrite(h, "ping", 4));
    for (int i = 0; i < 500 && g_received != "ping"; i++)
        ASSERT_TRUE(InetProcessEvents(h, 10));
    EXPECT_EQ("ping", g_received);
    for (const Call &c : g_calls)
        EXPECT_EQ(7u, c.param);
    EXPECT_EQ(0u, events.CountMessages(kNotifyMessage))
        << "the handle's own window took the notifications";
    EXPECT_EQ(0, InetDisconnect(h));
}

TEST_F(Events, RefusedInputLeavesTheHandleAsItWas)
{
    ASSERT_TRUE(peers.Start());
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    ForeignWindow foreign;
    ASSERT_NE(nullptr, foreign.hwnd);
    WNDPROC original = ProcOf(window);

    // The rows are a handle value that is no window, a message number just below WM_USER, where
    // the system's own messages lie, and a valid window that the library refuses as not the
    // caller's.
    struct {
        HWND hwnd;
        UINT msg;
        DWORD error;
    } cases[] = {
        {reinterpret_cast<HWND>(0x7FFF1234), kEventMessage, LN_ERROR_INVALID_PARAMETER},
        {window, WM_USER - 1, LN_ERROR_INVALID_PARAMETER},
        {foreign.hwnd, kEventMessage, LN_ERROR_NOT_HANDLE_OWNER},
    };
    for (auto &c : cases) {
        EXPECT_EQ(INET_ERROR, InetEnableEvents(h, c.hwnd, c.msg));
        EXPECT_EQ(c.error, InetGetLastError());
        EXPECT_EQ(INET_ERROR, InetEnableEventsEx(h, c.hwnd, c.msg, INET_EVENT_READ));
        EXPECT_EQ(c.error, InetGetLastError());
    }
    // An endless wait is refused at once instead of blocking the caller.
    EXPECT_FALSE(InetProcessEvents(h, INFINITE));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    // The refused calls must not leave the library's procedure on the window, even in the row
    // where the window itself was valid.
    EXPECT_EQ(original, ProcOf(window));

    // Still a blocking handle that works as before.
    ASSERT_EQ(3, InetWrite(h, "abc", 3));
    char buffer[4] = {};
    // The read has to wait for the echo. Had a refused call left h asynchronous, it could return
    // before the three bytes are back.
    EXPECT_EQ(3, InetRead(h, buffer, 3));
    EXPECT_EQ(0, InetFreezeEvents(h, TRUE)) << "nothing to freeze without a window";
    EXPECT_EQ(0, InetDisconnect(h));
    // The same function succeeded above on a live handle without a window, so this failure comes
    // from the released handle alone.
    EXPECT_EQ(INET_ERROR, InetFreezeEvents(h, FALSE));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

} // namespace
