// Event windows and dispatch, seen from inside: subclassing shared windows, the read filter,
// freezing and the re-post order, delivery and what callbacks may do to handles, the
// completion of asynchronous connects, and refused input. Real windows, real message loops
// and real loopback sockets throughout.
#include "library_fixture.h"
#include "events/events.h"
#include "transfer/transfer.h"
#include <algorithm>

namespace {

// Events reach the application window under this number, with the handle in wParam, the event in
// the low word of lParam and the error in the high word. Raw provider notifications use
// PROVIDER_NOTIFY_MESSAGE instead.
const UINT kAppMessage = WM_USER + 1;

// Callback calls, with what InetGetLastError said inside.
struct Call {
    SOCKET socket;
    UINT event;
    DWORD error;
    DWORD param;
    DWORD lastError;
};
std::vector<Call> g_calls;
// A test's extra work inside the callback. It is a plain function pointer, so the lambdas assigned
// to it capture nothing and reach their handles through globals.
void (*g_duringCall)(SOCKET, UINT) = nullptr;

VOID CALLBACK RecordCall(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    // The call is recorded before the hook runs. Inside the hook g_calls therefore already counts
    // the running call, and lastError is sampled before the hook can change it by calling the
    // library.
    g_calls.push_back({hSocket, nEventId, dwError, dwParam, InetGetLastError()});
    if (g_duringCall)
        g_duringCall(hSocket, nEventId);
}

WNDPROC ProcOf(HWND hWnd)
{
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
}

size_t CallsFor(SOCKET s, UINT event)
{
    return std::count_if(g_calls.begin(), g_calls.end(),
                         [&](const Call &c) { return c.socket == s && c.event == event; });
}

struct EventWindow : LibraryTest {
    // What the application window saw: every message from WM_USER up, raw provider
    // notifications included (they pass through the library's procedure).
    EventRecorder events{kAppMessage};
    // Must stay declared after events, because members are initialised in declaration order and
    // this one copies the recorder's window.
    HWND window = events.hWnd;
    std::vector<SOCKET> peers;

    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_NE(nullptr, window);
        g_calls.clear();
        g_duringCall = nullptr;
    }
    void TearDown() override
    {
        // The hook goes first, so that a delivery during the teardown cannot run the code of a
        // test that has already ended.
        g_duringCall = nullptr;
        for (SOCKET p : peers)
            closesocket(p);
        LibraryTest::TearDown();
    }

    // A new application window after the test destroyed the first.
    HWND NewWindow()
    {
        events.Create();
        return events.hWnd;
    }

    // A TCP handle connected (blocking) to a test-side listener; *peer is the other end.
    SOCKET ConnectedHandle(SOCKET *peer)
    {
        unsigned short port = 0;
        SOCKET listener = RawListen(&port);
        SOCKET h = CreateSocketRecord(IPPROTO_TCP);
        sockaddr_in to = LoopbackAddress(port);
        // The blocking connect completes from the listener's backlog, so one thread can connect
        // first and accept afterwards. The accepted socket does not depend on the listener, which
        // is closed at once. The peer goes into peers, and TearDown closes it.
        EXPECT_EQ(0, SockConnect(h, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        *peer = RawAccept(listener, 5000);
        closesocket(listener);
        EXPECT_NE(INVALID_SOCKET, *peer);
        peers.push_back(*peer);
        return h;
    }

    // Notifications through the window with every event enabled, as the connect does.
    void Enable(SOCKET h, DWORD mask = 0xFFFFFFFF)
    {
        // The first call routes provider notifications to the window, the second sets where and
        // for which events the application is told. A failing ASSERT leaves only this helper, not
        // the test that called it.
        ASSERT_EQ(0, SelectSocketEvents(h, window, PROVIDER_NOTIFY_MESSAGE));
        ASSERT_EQ(0, InetEnableEventsEx(h, window, kAppMessage, mask));
    }

    // Starts a non-blocking connect of a new handle whose notifications are already routed.
    SOCKET AsyncConnect(unsigned short port, DWORD mask = 0xFFFFFFFF, BOOL bFrozen = FALSE)
    {
        // Events are enabled, and frozen if asked, before the connect starts, so no completion can
        // slip through unrouted. Enabling also makes the socket non-blocking, which is why the
        // connect is expected to fail with WSAEWOULDBLOCK.
        SOCKET h = CreateSocketRecord(IPPROTO_TCP);
        Enable(h, mask);
        if (bFrozen)
            EXPECT_EQ(0, InetFreezeEvents(h, TRUE));
        sockaddr_in to = LoopbackAddress(port);
        EXPECT_EQ(SOCKET_ERROR, SockConnect(h, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        EXPECT_EQ(WSAEWOULDBLOCK, SockGetLastError());
        return h;
    }
};

// Whether a connected socket with nothing to read is in blocking mode: a blocking receive
// waits (here at most 50 ms), a non-blocking one says it would block.
bool IsBlockingMode(SOCKET s)
{
    // With a 50 ms receive timeout a blocking socket comes back with a timeout error, while a
    // non-blocking one reports WSAEWOULDBLOCK at once. The answer means something only when no
    // data is waiting, since a successful peek also counts as blocking. The error is saved before
    // setsockopt can replace it, and 0 then restores the endless wait.
    DWORD ms = 50;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&ms), sizeof(ms));
    char byte;
    int result = recv(s, &byte, 1, MSG_PEEK);
    int error = WSAGetLastError();
    ms = 0;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&ms), sizeof(ms));
    return !(result == SOCKET_ERROR && error == WSAEWOULDBLOCK);
}

TEST_F(EventWindow, SharedWindowIsSubclassedOnceAndRestoredAfterTheLastHandle)
{
    WNDPROC original = ProcOf(window);
    SOCKET handles[3];
    for (SOCKET &h : handles) {
        h = CreateSocketRecord(IPPROTO_TCP);
        ASSERT_EQ(0, SelectSocketEvents(h, window, PROVIDER_NOTIFY_MESSAGE));
        EXPECT_EQ(EventWindowProc, ProcOf(window));
        SocketRecord *r = FindSocketRecord(h, TRUE);
        // Handles two and three find the window already subclassed. Had they saved the current
        // procedure, they would hold EventWindowProc itself, and passing a message on would lead
        // back into the library instead of to the application.
        EXPECT_EQ(original, r->events.previousProc)
            << "every handle keeps the application's procedure";
        EXPECT_EQ(window, r->events.notifyWindow);
        EXPECT_EQ(PROVIDER_NOTIFY_MESSAGE, r->events.notifyMessage);
    }
    ASSERT_EQ(0, InetDisableEvents(handles[0]));
    ASSERT_EQ(0, InetDisableEvents(handles[1]));
    EXPECT_EQ(EventWindowProc, ProcOf(window)) << "one handle still uses it";
    EXPECT_EQ(nullptr, FindSocketRecord(handles[0], TRUE)->events.previousProc);
    ASSERT_EQ(0, InetDisableEvents(handles[2]));
    EXPECT_EQ(original, ProcOf(window));

    // Attached again later, it is subclassed afresh; releasing the handle restores it too.
    ASSERT_EQ(0, SelectSocketEvents(handles[0], window, PROVIDER_NOTIFY_MESSAGE));
    EXPECT_EQ(EventWindowProc, ProcOf(window));
    ReleaseSocketRecord(handles[0]);
    EXPECT_EQ(original, ProcOf(window));
}

// A procedure the application installs over the library's, chaining to it.
WNDPROC g_chained = nullptr;
// Counts only messages from WM_USER up, so that system messages sent to the window do not disturb
// the number.
int g_appSubclassCalls = 0;
LRESULT CALLBACK AppSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg >= WM_USER)
        g_appSubclassCalls++;
    return CallWindowProcA(g_chained, hWnd, uMsg, wParam, lParam);
}

TEST_F(EventWindow, ProcedureInstalledAfterOursKeepsItsPlace)
{
    WNDPROC original = ProcOf(window);
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_EQ(0, SelectSocketEvents(h, window, PROVIDER_NOTIFY_MESSAGE));
    g_chained = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AppSubclassProc)));
    ASSERT_EQ(EventWindowProc, g_chained);

    ASSERT_EQ(0, InetDisableEvents(h));
    EXPECT_EQ(AppSubclassProc, ProcOf(window)) << "the application's subclass is not thrown away";
    SendMessageA(window, WM_USER + 7, 0, 0);
    EXPECT_EQ(1, g_appSubclassCalls);
    ASSERT_EQ(1u, events.messages.size()) << "the chain still reaches the original procedure";
    EXPECT_EQ(WM_USER + 7u, events.messages[0].msg);

    // A later handle on the same window joins the chain without a second subclass.
    ASSERT_EQ(0, SelectSocketEvents(h, window, PROVIDER_NOTIFY_MESSAGE));
    EXPECT_EQ(AppSubclassProc, ProcOf(window));
    EXPECT_EQ(original, FindSocketRecord(h, TRUE)->events.previousProc);
    ASSERT_EQ(0, InetDisableEvents(h));
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_chained));
}

TEST_F(EventWindow, DestroyingTheWindowDetachesItsHandles)
{
    SOCKET peerA, peerB;
    SOCKET a = ConnectedHandle(&peerA), b = ConnectedHandle(&peerB);
    Enable(a);
    Enable(b);
    // The detach happens during the destruction itself, without any pumping, so the records can be
    // checked straight away.
    ASSERT_TRUE(DestroyWindow(window));
    for (SOCKET h : {a, b}) {
        SocketRecord *r = FindSocketRecord(h, TRUE);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(nullptr, r->events.notifyWindow);
        EXPECT_EQ(nullptr, r->events.previousProc);
        EXPECT_TRUE(IsBlockingMode(h)) << "back in blocking mode, notifications cancelled";
    }
    // Data arriving later reaches no library code; the handles still work and switch off.
    send(peerA, "x", 1, 0);
    g_calls.clear();
    PumpFor(200);
    EXPECT_TRUE(g_calls.empty());
    // Disabling a handle that has already lost its window is a success, so an application need not
    // track which of the two came first.
    EXPECT_EQ(0, InetDisableEvents(a));
    EXPECT_EQ(0, InetDisableEvents(b));

    // A new window is subclassed afresh.
    window = NewWindow();
    WNDPROC original = ProcOf(window);
    Enable(a);
    EXPECT_EQ(EventWindowProc, ProcOf(window));
    ASSERT_EQ(0, InetDisableEvents(a));
    EXPECT_EQ(original, ProcOf(window));
}

TEST_F(EventWindow, DestroyedWindowLeavesTheTableEvenWhenAnotherThreadsHandleNamesIt)
{
    SOCKET mine = CreateSocketRecord(IPPROTO_TCP), moved = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_EQ(0, SelectSocketEvents(mine, window, PROVIDER_NOTIFY_MESSAGE));
    ASSERT_EQ(0, SelectSocketEvents(moved, window, PROVIDER_NOTIFY_MESSAGE));
    SocketRecord *r = FindSocketRecord(moved, TRUE);
    // Ownership is faked because the detach has to cover each handle that names the window,
    // whoever owns it. A handle left out would keep pointing at a destroyed window.
    r->ownerThread = GetCurrentThreadId() + 1; // as if handed to another thread
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_EQ(nullptr, r->events.notifyWindow);
    EXPECT_EQ(nullptr, r->events.previousProc);
    // Given back so that the calls below are accepted from this thread again.
    r->ownerThread = GetCurrentThreadId();

    window = NewWindow();
    WNDPROC original = ProcOf(window);
    ASSERT_EQ(0, SelectSocketEvents(moved, window, PROVIDER_NOTIFY_MESSAGE));
    ASSERT_EQ(0, InetDisableEvents(moved));
    EXPECT_EQ(original, ProcOf(window));
}

TEST_F(EventWindow, RefusedInputChangesNothing)
{
    ForeignWindow foreign;
    ASSERT_NE(nullptr, foreign.hwnd);
    WNDPROC foreignProc = ProcOf(foreign.hwnd), appProc = ProcOf(window);
    SOCKET peer;
    SOCKET h = ConnectedHandle(&peer);
    HWND notAWindow = reinterpret_cast<HWND>(0x7FFF1234);

    // Both entry points are held to the same limits. WM_USER is 0x400, so WM_USER - 1 and 0x3FF
    // are the same highest refused message number. The first fault in each row decides the error,
    // and a window of another thread gives LN_ERROR_NOT_HANDLE_OWNER.
    struct {
        const char *what;
        bool viaEnable; // InetEnableEvents, else SelectSocketEvents
        HWND hwnd;
        UINT msg;
        DWORD error;
    } cases[] = {
        {"select, not a window", false, notAWindow, PROVIDER_NOTIFY_MESSAGE,
         LN_ERROR_INVALID_PARAMETER},
        {"select, message below WM_USER", false, window, WM_USER - 1, LN_ERROR_INVALID_PARAMETER},
        {"select, another thread's window", false, foreign.hwnd, PROVIDER_NOTIFY_MESSAGE,
         LN_ERROR_NOT_HANDLE_OWNER},
        {"enable, not a window", true, notAWindow, kAppMessage, LN_ERROR_INVALID_PARAMETER},
        {"enable, message below WM_USER", true, window, 0x3FF, LN_ERROR_INVALID_PARAMETER},
        {"enable, another thread's window", true, foreign.hwnd, kAppMessage,
         LN_ERROR_NOT_HANDLE_OWNER},
    };
    for (auto &c : cases) {
        InetSetLastError(0);
        INT result =
            c.viaEnable ? InetEnableEvents(h, c.hwnd, c.msg) : SelectSocketEvents(h, c.hwnd, c.msg);
        EXPECT_EQ(INET_ERROR, result) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
        // A refusal must come before any change. The fields, both window procedures and the
        // socket's blocking mode are checked after each row, so a half-done setup in one row
        // cannot pass unnoticed into the next.
        SocketRecord *r = FindSocketRecord(h, TRUE);
        EXPECT_EQ(nullptr, r->events.notifyWindow) << c.what;
        EXPECT_EQ(nullptr, r->events.previousProc) << c.what;
        EXPECT_EQ(nullptr, r->events.eventWindow) << c.what;
        EXPECT_EQ(0u, r->events.mask) << c.what;
        EXPECT_EQ(appProc, ProcOf(window)) << c.what;
        EXPECT_EQ(foreignProc, ProcOf(foreign.hwnd)) << c.what;
        EXPECT_TRUE(IsBlockingMode(h)) << c.what;
    }

    // Unknown handles, each refused with its own error, and an interval that would never end.
    const struct {
        const char *what;
        bool (*refuses)(SOCKET hSocket, HWND hWnd);
        DWORD error;
    } refusals[] = {
        {"freeze", [](SOCKET s, HWND) { return InetFreezeEvents(s, TRUE) == INET_ERROR; },
         LN_ERROR_INVALID_HANDLE},
        {"enable",
         [](SOCKET s, HWND w) { return InetEnableEvents(s, w, kAppMessage) == INET_ERROR; },
         LN_ERROR_INVALID_HANDLE},
        {"register",
         [](SOCKET s, HWND) {
             return InetRegisterEvent(s, INET_EVENT_READ, RecordCall, 0) == INET_ERROR;
         },
         LN_ERROR_INVALID_HANDLE},
        {"disable", [](SOCKET s, HWND) { return InetDisableEvents(s) == INET_ERROR; },
         LN_ERROR_INVALID_HANDLE},
        {"process", [](SOCKET s, HWND) { return !InetProcessEvents(s, 0); },
         LN_ERROR_INVALID_HANDLE},
        {"dispatch",
         [](SOCKET s, HWND) { return DispatchSocketEvent(s, INET_EVENT_READ, 0) == -1; },
         LN_ERROR_INVALID_HANDLE},
        {"thread freeze", [](SOCKET s, HWND) { return FreezeThreadEvents(s, TRUE) == -1; },
         LN_ERROR_INVALID_HANDLE},
    };
    const SOCKET unknown = static_cast<SOCKET>(0x7FFF0);
    for (const auto &c : refusals) {
        InetSetLastError(0);
        EXPECT_TRUE(c.refuses(unknown, window)) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
    }
    // INFINITE is refused both for a valid handle and for INVALID_SOCKET, which is otherwise
    // accepted and stands for the thread's messages in general.
    for (SOCKET s : {h, INVALID_SOCKET}) {
        InetSetLastError(0);
        EXPECT_FALSE(InetProcessEvents(s, INFINITE)) << s;
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << s;
    }
}

struct ForeignUse {
    SOCKET h;
    INT freeze, enable, reg, disable;
    BOOL process;
    DWORD error;
    // Makes each call from a thread that does not own the handle. Only the error of the last call
    // is kept; the others are judged by their results.
    static DWORD WINAPI Run(LPVOID p)
    {
        auto *r = static_cast<ForeignUse *>(p);
        r->freeze = InetFreezeEvents(r->h, TRUE);
        r->enable = InetEnableEvents(r->h, nullptr, 0);
        r->reg = InetRegisterEvent(r->h, INET_EVENT_TIMEOUT, RecordCall, 0);
        r->disable = InetDisableEvents(r->h);
        r->process = InetProcessEvents(r->h, 0);
        r->error = InetGetLastError();
        return 0;
    }
};

TEST_F(EventWindow, AnotherThreadCannotUseTheHandle)
{
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    ForeignUse result = {h};
    HANDLE t = CreateThread(nullptr, 0, ForeignUse::Run, &result, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    CloseHandle(t);
    EXPECT_EQ(INET_ERROR, result.freeze);
    EXPECT_EQ(INET_ERROR, result.enable);
    EXPECT_EQ(INET_ERROR, result.reg);
    EXPECT_EQ(INET_ERROR, result.disable);
    EXPECT_FALSE(result.process);
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, result.error);
    // Shows that the refused registration did not switch its event on in the owner's record.
    EXPECT_EQ(0u, FindSocketRecord(h, TRUE)->events.mask);
}

TEST_F(EventWindow, ReadNotificationWithoutDataDeliversNothing)
{
    SOCKET peer;
    SOCKET h = ConnectedHandle(&peer);
    // Registering a read on a handle without a window gives it a hidden one. Enable then moves the
    // notifications to the recorder's window, and the registered callback stays in force.
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
    Enable(h);

    // Data there: delivered. Read it away, and the next notification brings nothing.
    send(peer, "abc", 3, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 1; }, 5000));
    char buffer[8];
    ASSERT_EQ(3, SockRecv(h, buffer, sizeof(buffer), 0));
    events.messages.clear();
    // The notification is posted by hand although the socket has been emptied. The test first
    // waits until the raw message has passed through the window, then pumps 100 ms more, so that a
    // wrong delivery would have had time to show up.
    ASSERT_TRUE(PostSocketEvent(h, INET_EVENT_READ, 0));
    ASSERT_TRUE(PumpUntil([&] { return events.Saw(PROVIDER_NOTIFY_MESSAGE, h, FD_READ); }, 5000));
    PumpFor(100);
    EXPECT_EQ(1u, CallsFor(h, INET_EVENT_READ));
    EXPECT_EQ(0u, events.Count(h, INET_EVENT_READ));

    // Bytes held in the read-ahead buffer count as data, even with the socket empty.
    ASSERT_EQ(1, CreateStreamBlock(h, STREAM_BLOCK_CAPACITY));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    // The count is set by hand and no bytes stand behind it, so it is put back to 0 before
    // anything could try to read them.
    r->stream->count = 2;
    ASSERT_TRUE(PostSocketEvent(h, INET_EVENT_READ, 0));
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 2; }, 5000));
    r->stream->count = 0;

    // A read notification carrying an error delivers nothing but records it.
    InetSetLastError(0);
    // lParam carries the event in its low word and the provider's error in the high word.
    // SendMessageA returns only after the procedure has run, so no pumping is needed before the
    // checks.
    SendMessageA(window, PROVIDER_NOTIFY_MESSAGE, h, MAKELPARAM(FD_READ, WSAECONNRESET));
    EXPECT_EQ(2u, CallsFor(h, INET_EVENT_READ));
    EXPECT_EQ(LN_ERROR_BASE + WSAECONNRESET, InetGetLastError());
}

TEST_F(EventWindow, DatagramReadsAreNotFiltered)
{
    SOCKET h = CreateSocketRecord(IPPROTO_UDP);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
    Enable(h);
    // Nothing was ever sent to this socket. On a TCP handle the same empty notification would be
    // dropped.
    ASSERT_TRUE(PostSocketEvent(h, INET_EVENT_READ, 0));
    EXPECT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 1; }, 5000));
}

TEST_F(EventWindow, FrozenConnectDataAndCloseComeBackInTheFixedOrder)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET h =
        AsyncConnect(port, INET_EVENT_CONNECT | INET_EVENT_DISCONNECT | INET_EVENT_READ, TRUE);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_CONNECT | INET_EVENT_DISCONNECT | INET_EVENT_READ,
                                   RecordCall, 3));
    SOCKET peer = RawAccept(listener, 5000);
    closesocket(listener);
    ASSERT_NE(INVALID_SOCKET, peer);
    send(peer, "data", 4, 0);
    closesocket(peer);

    // The provider reports all three while the handle is frozen: nothing is delivered.
    // (Wine holds the close back until the data has been read, so it is posted here as
    // the provider would.)
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_TRUE(PumpUntil([&] { return (r->events.pendingEvents & FD_READ) != 0; }, 5000));
    PostMessageA(window, PROVIDER_NOTIFY_MESSAGE, h, MAKELPARAM(FD_CLOSE, 0));
    const DWORD all = FD_CONNECT | FD_READ | FD_CLOSE;
    ASSERT_TRUE(PumpUntil([&] { return (r->events.pendingEvents & all) == all; }, 5000))
        << r->events.pendingEvents;
    PumpFor(100);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(events.Events(h).empty());
    EXPECT_FALSE(HasRecordFlag(r, RECORD_CONNECTED));

    ASSERT_EQ(0, InetFreezeEvents(h, FALSE));
    EXPECT_EQ(0u, r->events.pendingEvents);
    ASSERT_TRUE(PumpUntil([&] { return g_calls.size() >= 3; }, 5000));
    PumpFor(200);
    std::vector<UINT> expected = {INET_EVENT_CONNECT, INET_EVENT_DISCONNECT, INET_EVENT_READ};
    EXPECT_EQ(expected, events.Events(h));
    ASSERT_EQ(3u, g_calls.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(expected[i], g_calls[i].event);
        EXPECT_EQ(0u, g_calls[i].error);
        EXPECT_EQ(3u, g_calls[i].param);
    }
    EXPECT_TRUE(HasRecordFlag(r, RECORD_CONNECTED));
    UINT localPort = 0;
    EXPECT_EQ(0, InetGetLocalAddress(h, nullptr, &localPort));
    EXPECT_NE(0u, localPort) << "the local name is there at completion";
}

TEST_F(EventWindow, RefusedConnectDeliversTheErrorAndReleasesTheHandle)
{
    for (BOOL frozen : {FALSE, TRUE}) {
        events.messages.clear();
        g_calls.clear();
        SOCKET h = AsyncConnect(ClosedTcpPort(), 0xFFFFFFFF, frozen);
        ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_CONNECT, RecordCall, 9));
        if (frozen) {
            // Re-posted after the thaw without the provider's error, it is still a refusal.
            SocketRecord *r = FindSocketRecord(h, TRUE);
            // The refusal has to arrive while the handle is frozen, otherwise the thaw would have
            // nothing to post again.
            ASSERT_TRUE(
                PumpUntil([&] { return (r->events.pendingEvents & FD_CONNECT) != 0; }, 5000));
            ASSERT_EQ(0, InetFreezeEvents(h, FALSE));
        }
        // Waits for the application message and not for the callback, because the callback runs
        // first and both are checked.
        ASSERT_TRUE(PumpUntil([&] { return !events.Events(h).empty(); }, 5000)) << frozen;
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ(INET_EVENT_CONNECT, g_calls[0].event);
        EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, g_calls[0].error);
        EXPECT_EQ(LN_ERROR_CONNECTION_REFUSED, g_calls[0].lastError);
        EXPECT_EQ(9u, g_calls[0].param);
        // The message has only 16 bits for the error, so it carries 10061, which is
        // WSAECONNREFUSED, while the callback receives the full library code.
        for (const EventRecorder::Message &m : events.messages)
            if (m.msg == kAppMessage)
                EXPECT_EQ(10061u, m.error());
        EXPECT_EQ(nullptr, FindSocketRecord(h, TRUE)) << "the handle is gone";
        EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    }
}

// Shared with the hooks and with the pump conditions inside them, which capture nothing.
SocketRecord *g_record;
SOCKET g_peer;
INT g_results[2];

TEST_F(EventWindow, CallbackCannotFreezeOrThawItsOwnHandle)
{
    SOCKET h = ConnectedHandle(&g_peer);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
    Enable(h);
    g_record = FindSocketRecord(h, TRUE);
    // The library freezes the handle itself for the length of a delivery. Calls to
    // InetFreezeEvents from inside return 0 but change nothing: the thaw does not open the handle
    // to nested deliveries, and the freeze does not outlast the callback.
    g_duringCall = [](SOCKET s, UINT) {
        g_results[0] = InetFreezeEvents(s, FALSE);
        EXPECT_TRUE(HasRecordFlag(g_record, RECORD_FROZEN)) << "frozen for the delivery";
        EXPECT_TRUE(HasRecordFlag(g_record, RECORD_INSIDE_DISPATCH));
        g_results[1] = InetFreezeEvents(s, TRUE);
        char byte;
        SockRecv(s, &byte, 1, 0);
    };
    send(g_peer, "a", 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 1; }, 5000));
    EXPECT_EQ(0, g_results[0]);
    EXPECT_EQ(0, g_results[1]);
    EXPECT_FALSE(HasRecordFlag(g_record, RECORD_FROZEN)) << "the freeze from inside had no effect";
    EXPECT_FALSE(HasRecordFlag(g_record, RECORD_INSIDE_DISPATCH));

    // Data that arrives while the callback runs is announced after it returns.
    g_duringCall = [](SOCKET s, UINT) {
        // The second call reads "c", which lets the provider announce new data again, then sends
        // "b" and pumps. That notification is only held in pendingEvents, since the handle is
        // frozen. After the callback returns it is posted again and causes the third call, which
        // reads "b" and stops the sequence.
        char buffer[4];
        SockRecv(s, buffer, sizeof(buffer), 0);
        if (g_calls.size() != 2)
            return;
        send(g_peer, "b", 1, 0);
        EXPECT_TRUE(
            PumpUntil([] { return (g_record->events.pendingEvents & FD_READ) != 0; }, 5000));
        EXPECT_EQ(2u, g_calls.size()) << "no delivery inside the running callback";
    };
    send(g_peer, "c", 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 3; }, 5000));
    EXPECT_EQ(0u, g_record->events.pendingEvents);
}

SOCKET g_a, g_b;

TEST_F(EventWindow, CallbackMayReleaseItsOwnHandleOrAnother)
{
    SOCKET peerA, peerB;
    g_a = ConnectedHandle(&peerA);
    g_b = ConnectedHandle(&peerB);
    SOCKET keeper = CreateSocketRecord(IPPROTO_TCP); // keeps the window subclassed
    for (SOCKET h : {g_a, g_b, keeper}) {
        ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
        Enable(h);
    }
    // b holds a notification while frozen; a's callback releases b.
    ASSERT_EQ(0, InetFreezeEvents(g_b, TRUE));
    send(peerB, "b", 1, 0);
    SocketRecord *rb = FindSocketRecord(g_b, TRUE);
    ASSERT_TRUE(PumpUntil([&] { return (rb->events.pendingEvents & FD_READ) != 0; }, 5000));
    // Releases b in the middle of a's delivery, while b still holds a pending read. Neither a's
    // dispatch nor the pending notification may touch the released record afterwards.
    g_duringCall = [](SOCKET s, UINT) {
        char byte;
        SockRecv(s, &byte, 1, 0);
        if (s == g_a)
            ReleaseSocketRecord(g_b);
    };
    send(peerA, "a", 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(g_a, INET_EVENT_READ) == 1; }, 5000));
    EXPECT_EQ(nullptr, FindSocketRecord(g_b, TRUE));
    // Messages already queued can outlive their handle. The keeper holds the library's procedure
    // on the window, so these late ones really pass through it and have to be dropped there.
    PostMessageA(window, PROVIDER_NOTIFY_MESSAGE, g_b, MAKELPARAM(FD_READ, 0));
    PostMessageA(window, PROVIDER_NOTIFY_MESSAGE, g_b, MAKELPARAM(FD_CONNECT, 0));
    PumpFor(200);
    EXPECT_EQ(0u, CallsFor(g_b, INET_EVENT_READ)) << "events of a released handle go nowhere";
    EXPECT_TRUE(events.Events(g_b).empty());

    // a's callback releases a itself: no application message follows for it.
    events.messages.clear();
    // After this hook returns, the dispatcher is working for a handle that no longer exists. It
    // has to look the handle up again instead of using its old record, and it must not send the
    // application message that would normally follow.
    g_duringCall = [](SOCKET s, UINT) { ReleaseSocketRecord(s); };
    send(peerA, "a", 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(g_a, INET_EVENT_READ) == 2; }, 5000));
    PumpFor(100);
    EXPECT_EQ(nullptr, FindSocketRecord(g_a, TRUE));
    EXPECT_TRUE(events.Events(g_a).empty());
    PostMessageA(window, PROVIDER_NOTIFY_MESSAGE, g_a, MAKELPARAM(FD_READ, 0));
    // A refused connect normally releases the handle; for one that is already gone it must do
    // nothing.
    PostMessageA(window, PROVIDER_NOTIFY_MESSAGE, g_a, MAKELPARAM(FD_CONNECT, WSAECONNREFUSED));
    PumpFor(100);
    EXPECT_EQ(2u, CallsFor(g_a, INET_EVENT_READ));
    EXPECT_EQ(EventWindowProc, ProcOf(window));
    EXPECT_NE(nullptr, FindSocketRecord(keeper, TRUE));
}

TEST_F(EventWindow, CallbackThatSwitchesEventsOffLeavesTheHandleThawed)
{
    SOCKET peer;
    SOCKET h = ConnectedHandle(&peer);
    Enable(h);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
    // Disabling from inside the callback drops the window and the callbacks while the delivery's
    // own freeze is still on. That freeze must end all the same, or the handle would stay silent
    // once its events are enabled again.
    g_duringCall = [](SOCKET s, UINT) {
        char byte;
        SockRecv(s, &byte, 1, 0);
        InetDisableEvents(s);
    };
    send(peer, "a", 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 1; }, 5000));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    EXPECT_FALSE(HasRecordFlag(r, RECORD_FROZEN));
    EXPECT_FALSE(HasRecordFlag(r, RECORD_INSIDE_DISPATCH));

    // Switched on again, the handle hears of its data as before.
    g_duringCall = nullptr;
    Enable(h);
    // Needed again because InetDisableEvents also removes the registered callbacks.
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, RecordCall, 0));
    send(peer, "b", 1, 0);
    EXPECT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_READ) == 2; }, 5000));
}

TEST_F(EventWindow, LastErrorInsideACallbackIsTheEventsError)
{
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_TIMEOUT | INET_EVENT_PROGRESS, RecordCall, 5));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    EXPECT_EQ(nullptr, r->events.ownWindow) << "library-raised events need no window";
    EXPECT_EQ(nullptr, r->events.notifyWindow);

    struct {
        UINT event;
        DWORD error;
    } cases[] = {{INET_EVENT_TIMEOUT, LN_ERROR_OPERATION_TIMEOUT}, {INET_EVENT_PROGRESS, 0}};
    for (auto &c : cases) {
        g_calls.clear();
        // An unrelated error is left behind on purpose. The callback must see the event's own
        // error instead, even when that is 0, so the dispatcher sets it before each call.
        InetSetLastError(LN_ERROR_CONNECTION_RESET);
        EXPECT_EQ(0, DispatchSocketEvent(h, c.event, c.error));
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ(c.error, g_calls[0].error);
        EXPECT_EQ(c.error, g_calls[0].lastError);
        EXPECT_EQ(5u, g_calls[0].param);
    }
    // Not enabled, or beyond the eight events: not delivered.
    g_calls.clear();
    EXPECT_EQ(0, DispatchSocketEvent(h, INET_EVENT_CANCEL, 0));
    // Eight events take the bits 0x01 to 0x80, so 0x100 is a ninth. Its mask bit is forced on here
    // to show that the event is refused by its range and not just for being disabled.
    r->events.mask |= 0x100;
    EXPECT_EQ(0, DispatchSocketEvent(h, 0x100, 0));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(EventWindow, RegisteringReadAndWriteMakesTheHiddenWindow)
{
    SOCKET peer;
    SOCKET h = ConnectedHandle(&peer);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ | INET_EVENT_WRITE, RecordCall, 7));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    ASSERT_NE(nullptr, r->events.ownWindow);
    char className[64] = {};
    GetClassNameA(r->events.ownWindow, className, sizeof(className));
    EXPECT_STREQ(GetEventWindowClassName(), className);
    EXPECT_FALSE(IsWindowVisible(r->events.ownWindow));
    EXPECT_EQ(r->events.ownWindow, r->events.notifyWindow);
    EXPECT_EQ(r->events.ownWindow, r->events.eventWindow);
    EXPECT_EQ(static_cast<UINT>(HIDDEN_WINDOW_MESSAGE), r->events.eventMessage);
    EXPECT_EQ(0xFFFFFFFFu, r->events.mask);
    EXPECT_FALSE(IsBlockingMode(h));
    // A second request returns the existing window, so it may be called repeatedly without leaking
    // one.
    EXPECT_EQ(r->events.ownWindow, CreateNotificationWindow(h)) << "made once";

    // A thread without a message loop of its own drives the handle.
    send(peer, "xy", 2, 0);
    // Stops as soon as both events have come, or after 500 rounds of 10 ms, about five seconds.
    // Each round handles at most one message.
    for (int i = 0;
         i < 500 && (CallsFor(h, INET_EVENT_READ) == 0 || CallsFor(h, INET_EVENT_WRITE) == 0); i++)
        ASSERT_TRUE(InetProcessEvents(h, 10));
    // Exactly one of each: the bytes are never read here, so the provider has no cause to announce
    // them a second time.
    ASSERT_EQ(1u, CallsFor(h, INET_EVENT_WRITE));
    ASSERT_EQ(1u, CallsFor(h, INET_EVENT_READ));
    for (const Call &c : g_calls)
        EXPECT_EQ(7u, c.param);

    // A null procedure stops the calls, but reads stay enabled.
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, nullptr, 0));
    // The callbacks are kept in an array with one slot per event, and slot 3 is the read's.
    // Clearing it leaves the event's mask bit alone, so an application window would still be told.
    EXPECT_EQ(nullptr, r->events.callbacks[3]);
    EXPECT_NE(0u, r->events.mask & INET_EVENT_READ);
    ASSERT_TRUE(PostSocketEvent(h, INET_EVENT_READ, 0));
    for (int i = 0; i < 5; i++)
        InetProcessEvents(h, 10);
    EXPECT_EQ(1u, CallsFor(h, INET_EVENT_READ));

    // Releasing the handle destroys its hidden window.
    HWND hidden = r->events.ownWindow;
    ReleaseSocketRecord(h);
    EXPECT_FALSE(IsWindow(hidden));
}

TEST_F(EventWindow, ProcessEventsTakesAtMostOneMessage)
{
    PostMessageA(window, WM_USER + 5, 0, 0);
    PostMessageA(window, WM_USER + 5, 0, 0);
    // INVALID_SOCKET means any message of this thread. The first call takes one of the two
    // messages, the second takes the other, and the third finds the queue empty, which still
    // counts as success.
    EXPECT_TRUE(InetProcessEvents(INVALID_SOCKET, 0));
    EXPECT_EQ(1u, events.messages.size());
    EXPECT_TRUE(InetProcessEvents(INVALID_SOCKET, 0));
    EXPECT_TRUE(InetProcessEvents(INVALID_SOCKET, 0));
    EXPECT_EQ(2u, events.messages.size());
}

TEST_F(EventWindow, DisablingRearmsTheOnceEvents)
{
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    Enable(h);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_CONNECT | INET_EVENT_DISCONNECT, RecordCall, 0));
    // Each event is dispatched twice but arrives once: two callbacks and two messages in place of
    // four. deliveredOnce remembers what has already gone out.
    for (int i = 0; i < 2; i++) {
        DispatchSocketEvent(h, INET_EVENT_CONNECT, 0);
        DispatchSocketEvent(h, INET_EVENT_DISCONNECT, 0);
    }
    EXPECT_EQ(2u, g_calls.size()) << "each at most once";
    EXPECT_EQ(2u, events.Events(h).size());

    // Switching off through a null window is the same as disabling.
    EXPECT_EQ(0, InetEnableEvents(h, nullptr, 0));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    EXPECT_EQ(0u, r->events.deliveredOnce);
    EXPECT_EQ(nullptr, r->events.eventWindow);
    EXPECT_EQ(nullptr, r->events.callbacks[1]);
    Enable(h);
    // The connect is delivered again because disabling cleared deliveredOnce, so the messages go
    // from 2 to 3. Only the window hears of it, as the callbacks were dropped as well.
    DispatchSocketEvent(h, INET_EVENT_CONNECT, 0);
    EXPECT_EQ(3u, events.Events(h).size());
}

TEST_F(EventWindow, TimeoutOnlyMaskAsksTheProviderForNothing)
{
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    ASSERT_EQ(0, InetEnableEventsEx(h, window, kAppMessage, INET_EVENT_TIMEOUT));
    SocketRecord *r = FindSocketRecord(h, TRUE);
    // A timeout is raised by the library itself, so no window is set up for provider
    // notifications. The application's window is still stored, and the library posts to it
    // directly.
    EXPECT_EQ(nullptr, r->events.notifyWindow);
    EXPECT_EQ(window, r->events.eventWindow);

    // Posted library events reach the window in the application format; the rest nowhere.
    EXPECT_TRUE(PostSocketEvent(h, INET_EVENT_TIMEOUT, LN_ERROR_OPERATION_TIMEOUT));
    EXPECT_FALSE(PostSocketEvent(h, INET_EVENT_READ, 0));
    EXPECT_FALSE(PostSocketEvent(h, 0x100, 0));
    PumpFor(100);
    ASSERT_EQ(1u, events.messages.size());
    EXPECT_EQ(kAppMessage, events.messages[0].msg);
    EXPECT_EQ(h, events.messages[0].wParam);
    EXPECT_EQ(INET_EVENT_TIMEOUT, LOWORD(events.messages[0].lParam));
    // The message has room only for the low 16 bits of the library's error code.
    EXPECT_EQ(LOWORD(LN_ERROR_OPERATION_TIMEOUT), HIWORD(events.messages[0].lParam));
}

TEST_F(EventWindow, ListeningHandleIsNeverDisconnected)
{
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    SocketRecord *r = FindSocketRecord(h, TRUE);
    sockaddr_in local = LoopbackAddress(0);
    ASSERT_EQ(0, SockBind(h, reinterpret_cast<sockaddr *>(&local), sizeof(local)));
    ASSERT_EQ(0, SockListen(h, 5));
    SetRecordFlagTo(r, RECORD_LISTENING, 1);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_ACCEPT | INET_EVENT_DISCONNECT, RecordCall, 0));
    SendMessageA(r->events.notifyWindow, PROVIDER_NOTIFY_MESSAGE, h, MAKELPARAM(FD_CLOSE, 0));
    EXPECT_TRUE(g_calls.empty());

    // A pending caller is announced once and noted without being taken.
    int length = sizeof(local);
    SockGetSockName(h, reinterpret_cast<sockaddr *>(&local), &length);
    SOCKET caller = RawConnect(ntohs(local.sin_port));
    peers.push_back(caller);
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_ACCEPT) == 1; }, 5000));
    DWORD address = 0;
    EXPECT_EQ(0, InetGetPeerAddress(h, &address, nullptr));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), r->pendingAddress);
    PumpFor(100);
    EXPECT_EQ(1u, CallsFor(h, INET_EVENT_ACCEPT));
}

TEST_F(EventWindow, FailedSecureConnectThawsTheThreadsOtherHandles)
{
    SOCKET peer;
    SOCKET other = ConnectedHandle(&peer);
    ASSERT_EQ(0, InetRegisterEvent(other, INET_EVENT_READ, RecordCall, 0));
    Enable(other);

    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET h = AsyncConnect(port);
    // Set after the connect began but still in time, because the completion is handled only once
    // messages are pumped.
    FindSocketRecord(h, TRUE)->options |= INET_OPTION_SECURE;
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_CONNECT, RecordCall, 0));
    peers.push_back(RawAccept(listener, 5000));
    closesocket(listener);

    // The handshake cannot run on this build: the connect fails and the handle goes.
    ASSERT_TRUE(PumpUntil([&] { return CallsFor(h, INET_EVENT_CONNECT) == 1; }, 5000));
    EXPECT_NE(0u, g_calls.back().error);
    EXPECT_EQ(nullptr, FindSocketRecord(h, TRUE));
    SocketRecord *r = FindSocketRecord(other, TRUE);
    // Completing a secure connect freezes the thread's other handles. The failure releases the
    // connecting handle, so the thaw must not depend on its record still being there; data sent to
    // the other handle proves that events flow again.
    EXPECT_FALSE(HasRecordFlag(r, RECORD_FROZEN))
        << "the freeze of the thread ended with the handle";
    send(peer, "z", 1, 0);
    EXPECT_TRUE(PumpUntil([&] { return CallsFor(other, INET_EVENT_READ) == 1; }, 5000));
}

TEST_F(EventWindow, ThreadFreezeCoversTheOtherHandlesAndNests)
{
    SOCKET a = CreateSocketRecord(IPPROTO_TCP), b = CreateSocketRecord(IPPROTO_TCP);
    SOCKET quiet = CreateSocketRecord(IPPROTO_TCP); // no window: nothing to freeze
    Enable(a);
    Enable(b);
    SocketRecord *ra = FindSocketRecord(a, TRUE), *rb = FindSocketRecord(b, TRUE);
    ASSERT_TRUE(PumpUntil([&] { return ra->events.armed && rb->events.armed; }, 5000));
    EXPECT_EQ(0, FreezeThreadEvents(a, TRUE));
    EXPECT_EQ(0, FreezeThreadEvents(a, TRUE));
    EXPECT_FALSE(RecordEventsFrozen(a, ra));
    EXPECT_TRUE(RecordEventsFrozen(b, rb));
    EXPECT_FALSE(RecordEventsFrozen(quiet, FindSocketRecord(quiet, TRUE)));
    // A notification of the frozen handle is kept, not delivered, until the last thaw.
    SendMessageA(window, PROVIDER_NOTIFY_MESSAGE, b, MAKELPARAM(FD_WRITE, 0));
    EXPECT_EQ(static_cast<DWORD>(FD_WRITE), rb->events.pendingEvents);
    EXPECT_EQ(0u, CallsFor(b, INET_EVENT_WRITE));
    EXPECT_EQ(0, FreezeThreadEvents(a, FALSE));
    EXPECT_TRUE(RecordEventsFrozen(b, rb)) << "thawed only by the last of two";
    EXPECT_EQ(0, FreezeThreadEvents(a, FALSE));
    EXPECT_FALSE(RecordEventsFrozen(b, rb));
    EXPECT_EQ(0u, rb->events.pendingEvents);
    EXPECT_TRUE(PumpUntil([&] { return events.Saw(PROVIDER_NOTIFY_MESSAGE, b, FD_WRITE); }, 5000));

    // A handle the application froze itself stays frozen when its thread thaws, and keeps
    // what came meanwhile for its own thaw.
    ASSERT_EQ(0, InetFreezeEvents(b, TRUE));
    EXPECT_EQ(0, FreezeThreadEvents(a, TRUE));
    SendMessageA(window, PROVIDER_NOTIFY_MESSAGE, b, MAKELPARAM(FD_READ, 0));
    EXPECT_EQ(0, FreezeThreadEvents(a, FALSE));
    EXPECT_TRUE(HasRecordFlag(rb, RECORD_FROZEN)) << "the application's freeze was lost";
    EXPECT_EQ(static_cast<DWORD>(FD_READ), rb->events.pendingEvents);
    ASSERT_EQ(0, InetFreezeEvents(b, FALSE));
    EXPECT_FALSE(RecordEventsFrozen(b, rb));
    EXPECT_EQ(0u, rb->events.pendingEvents);

    // A frozen handle does not freeze its thread.
    InetFreezeEvents(a, TRUE);
    EXPECT_EQ(0, FreezeThreadEvents(a, TRUE));
    EXPECT_FALSE(RecordEventsFrozen(b, rb));
    EXPECT_EQ(0, ra->events.threadFreezeDepth);
}

TEST_F(EventWindow, LastShutDownRestoresTheWindows)
{
    WNDPROC original = ProcOf(window);
    SOCKET h = CreateSocketRecord(IPPROTO_TCP);
    Enable(h);
    ASSERT_EQ(EventWindowProc, ProcOf(window));
    // The fixture's initialisation is the last one open, so this call releases the remaining
    // handle and puts the window's own procedure back. The message sent afterwards reaches the
    // application without passing through the library.
    InetUninitialize();
    EXPECT_EQ(original, ProcOf(window));
    EXPECT_EQ(nullptr, FindSocketRecord(h, FALSE));
    SendMessageA(window, WM_USER + 3, 0, 0);
    EXPECT_EQ(1u, events.messages.size());
}

} // namespace
