// Handles that go and come inside callbacks and waits: a callback that releases its handle
// and opens another (which may get the same number), a freeze ended by switching events off,
// an event window of another thread, a listener aborted while another thread accepts on it,
// and a W export given a string longer than any stack buffer.
#include "library_fixture.h"

namespace {

const UINT kMsg = WM_USER + 21;

// What a callback does, if anything.
void (*g_on)(SOCKET, UINT, DWORD) = nullptr;

VOID CALLBACK Cb(SOCKET h, UINT id, DWORD err, DWORD)
{
    if (g_on)
        g_on(h, id, err);
}

struct HandleLifetimes : LibraryTest {
    EventRecorder events{kMsg};
    HWND window = events.hWnd;
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_NE(nullptr, window);
        g_on = nullptr;
    }
    void TearDown() override
    {
        g_on = nullptr;
        LibraryTest::TearDown();
    }
};

HWND g_window;
SOCKET g_h2 = INVALID_SOCKET;
unsigned short g_port2;

// A disconnect callback that ends its handle and opens a new connection: the new handle
// often gets the old one's number. The old event's message must not reach the new handle.
TEST_F(HandleLifetimes, ReconnectInsideDisconnectCallbackGetsNoStaleDisconnect)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET listener2 = RawListen(&g_port2);
    SOCKET h = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, window, kMsg);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_DISCONNECT, Cb, 0));
    SOCKET peer = RawAccept(listener, 5000);
    ASSERT_NE(INVALID_SOCKET, peer);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_CONNECT) == 1; }, 5000));
    g_window = window;
    g_h2 = INVALID_SOCKET;
    g_on = [](SOCKET s, UINT id, DWORD) {
        if (id != INET_EVENT_DISCONNECT)
            return;
        InetDisconnect(s);
        g_h2 = InetAsyncConnectA("127.0.0.1", g_port2, INET_PROTOCOL_TCP, 5, g_window, kMsg);
    };
    closesocket(peer);
    ASSERT_TRUE(PumpUntil([&] { return g_h2 != INVALID_SOCKET; }, 5000));
    SOCKET peer2 = RawAccept(listener2, 5000);
    PumpFor(300);
    EXPECT_EQ(0u, events.Count(g_h2, INET_EVENT_DISCONNECT))
        << "the old connection's disconnect message was sent for the new, live handle";
    closesocket(peer2);
    closesocket(listener);
    closesocket(listener2);
}

// A failed connect whose callback cleans up and retries: the retry must survive.
TEST_F(HandleLifetimes, RetryInsideFailedConnectCallbackSurvives)
{
    unsigned short closed = ClosedTcpPort();
    SOCKET listener2 = RawListen(&g_port2);
    SOCKET h = InetAsyncConnectA("127.0.0.1", closed, INET_PROTOCOL_TCP, 5, window, kMsg);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_CONNECT, Cb, 0));
    g_window = window;
    g_h2 = INVALID_SOCKET;
    g_on = [](SOCKET s, UINT id, DWORD err) {
        if (id != INET_EVENT_CONNECT || !err || g_h2 != INVALID_SOCKET)
            return;
        InetDisconnect(s);
        g_h2 = InetAsyncConnectA("127.0.0.1", g_port2, INET_PROTOCOL_TCP, 5, g_window, kMsg);
    };
    ASSERT_TRUE(PumpUntil([&] { return g_h2 != INVALID_SOCKET; }, 5000));
    SOCKET h2 = g_h2;
    SOCKET peer2 = RawAccept(listener2, 5000);
    EXPECT_TRUE(PumpUntil([&] { return events.Count(h2, INET_EVENT_CONNECT) == 1; }, 3000));
    EXPECT_NE(INET_ERROR, InetGetStatus(h2))
        << std::hex << InetGetLastError() << ": the retry was released by the library";
    closesocket(peer2);
    closesocket(listener2);
}

// Frozen, switched off, thawed (without a window a thaw changes nothing), switched on again:
// the handle must still hear of its data.
TEST_F(HandleLifetimes, DisablingEventsEndsAFreeze)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET h = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, window, kMsg);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET peer = RawAccept(listener, 5000);
    ASSERT_TRUE(PumpUntil([&] { return events.Count(h, INET_EVENT_CONNECT) == 1; }, 5000));
    ASSERT_EQ(0, InetFreezeEvents(h, TRUE));
    ASSERT_EQ(0, InetDisableEvents(h));
    ASSERT_EQ(0, InetFreezeEvents(h, FALSE));
    ASSERT_EQ(0, InetEnableEvents(h, window, kMsg));
    send(peer, "x", 1, 0);
    EXPECT_TRUE(events.PumpUntilCount(h, INET_EVENT_READ, 1, 3000))
        << "no read event: the handle is still frozen";
    closesocket(peer);
    closesocket(listener);
}

// Application window of another thread, on a handle that needs no new notification window.
TEST_F(HandleLifetimes, EventWindowOfAnotherThreadIsRefused)
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    SOCKET h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    SOCKET peer = RawAccept(listener, 5000);
    ForeignWindow foreign;
    ASSERT_NE(nullptr, foreign.hwnd);
    EXPECT_EQ(INET_ERROR, InetEnableEventsEx(h, foreign.hwnd, kMsg, INET_EVENT_TIMEOUT));
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, InetGetLastError());
    InetDisableEvents(h);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_READ, Cb, 0)); // hidden window
    EXPECT_EQ(INET_ERROR, InetEnableEvents(h, foreign.hwnd, kMsg)) << "second form";
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, InetGetLastError());
    InetDisableEvents(h);
    closesocket(peer);
    closesocket(listener);
}

SOCKET g_abortListener;
DWORD WINAPI AcceptOnce(LPVOID p)
{
    SOCKET s = InetAccept(g_abortListener, 3);
    *static_cast<DWORD *>(p) = GetLastError();
    if (s != INVALID_SOCKET)
        InetDisconnect(s);
    return 0;
}

// The owner aborts its listener while another thread waits in an accept on it (any thread
// may accept). The abort reports success; when the wait ends the listener must be gone.
TEST_F(HandleLifetimes, AbortOfAListenerWhileAnotherThreadAcceptsEndsIt)
{
    g_abortListener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, g_abortListener);
    unsigned short port = LocalPortOf(g_abortListener);
    DWORD error = 0;
    HANDLE t = CreateThread(nullptr, 0, AcceptOnce, &error, 0, nullptr);
    ASSERT_TRUE(
        PumpUntil([&] { return InetGetStatus(g_abortListener) == INET_STATUS_ACCEPT; }, 3000));
    EXPECT_EQ(0, InetAbortConnection(g_abortListener));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    CloseHandle(t);
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, error);
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetGetStatus(g_abortListener)) << "the aborted listener is still there";
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = LoopbackAddress(port);
    EXPECT_NE(0, connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to)))
        << "the aborted listener still takes connections";
    closesocket(c);
    InetSetLastError(0);
    EXPECT_EQ(INVALID_SOCKET, InetAccept(g_abortListener, 1));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

DWORD WINAPI InitWithLongKey(LPVOID)
{
    const int n = 600000; // a long reserved argument, which the library does not even read
    LPWSTR key = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, (n + 1) * sizeof(WCHAR)));
    for (int i = 0; i < n; i++)
        key[i] = L'k';
    key[n] = 0;
    BOOL ok = InetInitializeW(key, nullptr);
    if (ok)
        InetUninitialize();
    HeapFree(GetProcessHeap(), 0, key);
    return ok ? 1 : 2;
}

// A long string argument of a W export must not take the caller's thread down.
TEST(WideArguments, LongStringArgumentOfAWideExportDoesNotOverflowTheStack)
{
    HANDLE t = CreateThread(nullptr, 1 << 20, InitWithLongKey, nullptr,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_TRUE(code == 1 || code == 2) << "thread ended with " << std::hex << code;
}

} // namespace
