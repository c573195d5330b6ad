// Every exported function that takes a handle, given one it must not use: an unknown
// handle, or (where the owner is checked) another thread's handle. Each returns its failure
// value with the look-up's error, and the owner's handle is untouched afterwards.
#include "listener_connection.h"
#include <corvnet.h>
#include <gtest/gtest.h>
#include <string.h>

namespace {

struct HandleCall {
    const char *name;
    INT failure;     // the function's failure value
    bool ownerCheck; // refused on a thread other than the owner's
    INT (*call)(SOCKET h);
};

VOID CALLBACK NoEvent(SOCKET, UINT, DWORD, DWORD) {}

INT AsInt(SOCKET s) { return static_cast<INT>(s); }

const HandleCall kCalls[] = {
    {"InetRead", INET_ERROR, true, [](SOCKET h) { char b[4]; return InetRead(h, b, 4); }},
    {"InetReadEx", INET_ERROR, true,
     [](SOCKET h) { char b[4]; return InetReadEx(h, b, 4, 0, nullptr, nullptr); }},
    {"InetWrite", INET_ERROR, true, [](SOCKET h) { return InetWrite(h, "x", 1); }},
    {"InetWriteEx", INET_ERROR, true, [](SOCKET h) { return InetWriteEx(h, "x", 1, 0, 0, 0); }},
    {"InetFlush", INET_ERROR, true, [](SOCKET h) { return InetFlush(h); }},
    {"InetIsReadable", 0, true, [](SOCKET h) { return InetIsReadable(h, 0, nullptr); }},
    {"InetIsWritable", 0, true, [](SOCKET h) { return InetIsWritable(h, 0); }},
    {"InetIsUrgent", 0, true, [](SOCKET h) { return InetIsUrgent(h); }},
    {"InetDisconnect", INET_ERROR, true, [](SOCKET h) { return InetDisconnect(h); }},
    {"InetAbortConnection", INET_ERROR, true, [](SOCKET h) { return InetAbortConnection(h); }},
    {"InetSetOption", INET_ERROR, true,
     [](SOCKET h) { return InetSetOption(h, INET_OPTION_KEEPALIVE, TRUE); }},
    {"InetGetOption", INET_ERROR, true,
     [](SOCKET h) { BOOL b; return InetGetOption(h, INET_OPTION_KEEPALIVE, &b); }},
    {"InetSetTimeout", INET_ERROR, true, [](SOCKET h) { return InetSetTimeout(h, 1); }},
    {"InetGetTimeout", INET_ERROR, true, [](SOCKET h) { return InetGetTimeout(h); }},
    {"InetShutdown", INET_ERROR, true,
     [](SOCKET h) { return InetShutdown(h, INET_SHUTDOWN_WRITE); }},
    {"InetGetStatus", INET_ERROR, false, [](SOCKET h) { return InetGetStatus(h); }},
    {"InetIsConnected", 0, false, [](SOCKET h) { return InetIsConnected(h); }},
    {"InetIsConnectionClosed", 0, false, [](SOCKET h) { return InetIsConnectionClosed(h); }},
    {"InetIsListening", 0, false, [](SOCKET h) { return InetIsListening(h); }},
    {"InetIsBlocking", 0, false, [](SOCKET h) { return InetIsBlocking(h); }},
    {"InetFreezeEvents", INET_ERROR, true, [](SOCKET h) { return InetFreezeEvents(h, TRUE); }},
    {"InetEnableEvents", INET_ERROR, true,
     [](SOCKET h) { return InetEnableEvents(h, nullptr, 0); }},
    {"InetEnableEventsEx", INET_ERROR, true,
     [](SOCKET h) { return InetEnableEventsEx(h, nullptr, 0, INET_EVENT_READ); }},
    {"InetDisableEvents", INET_ERROR, true, [](SOCKET h) { return InetDisableEvents(h); }},
    {"InetRegisterEvent", INET_ERROR, true,
     [](SOCKET h) { return InetRegisterEvent(h, INET_EVENT_TIMEOUT, NoEvent, 0); }},
    {"InetProcessEvents", FALSE, true, [](SOCKET h) { return InetProcessEvents(h, 0); }},
    {"InetReject", FALSE, true, [](SOCKET h) { return InetReject(h); }},
    {"InetAccept", AsInt(INVALID_SOCKET), false, [](SOCKET h) { return AsInt(InetAccept(h, 1)); }},
    {"InetAcceptExA", AsInt(INVALID_SOCKET), false,
     [](SOCKET h) { return AsInt(InetAcceptExA(h, 1, 0, nullptr)); }},
    {"InetAsyncAccept", AsInt(INVALID_SOCKET), false,
     [](SOCKET h) { return AsInt(InetAsyncAccept(h, 1, nullptr, 0)); }},
};

struct HandleChecks : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(InetInitializeA(nullptr, nullptr)); }
    void TearDown() override { InetUninitialize(); }
};

TEST_F(HandleChecks, UnknownHandlesAreRefusedByEveryFunction)
{
    SOCKET unknown[] = {INVALID_SOCKET, 0, 0x7777};
    for (const HandleCall &c : kCalls) {
        for (SOCKET h : unknown) {
            if (strcmp(c.name, "InetProcessEvents") == 0 && h == INVALID_SOCKET)
                continue; // INVALID_SOCKET there means "any window of the thread"
            InetSetLastError(0);
            EXPECT_EQ(c.failure, c.call(h)) << c.name << " " << h;
            // The abort of INVALID_SOCKET means "the blocking handle", of which there is none.
            DWORD expected = (h == INVALID_SOCKET && strcmp(c.name, "InetAbortConnection") == 0)
                                 ? LN_ERROR_OPERATION_NOT_BLOCKING
                                 : LN_ERROR_INVALID_HANDLE;
            EXPECT_EQ(expected, InetGetLastError()) << c.name << " " << h;
        }
    }
}

TEST_F(HandleChecks, AnotherThreadsHandleIsRefusedAndLeftAsItWas)
{
    SOCKET listener, peer;
    SOCKET h = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_NE(INVALID_SOCKET, peer);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    for (const HandleCall &c : kCalls) {
        if (!c.ownerCheck)
            continue;
        DWORD error = OnOtherThread([&]() -> DWORD {
            InetSetLastError(0);
            INT result = c.call(h);
            return result == c.failure ? InetGetLastError() : 1;
        });
        EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, error) << c.name;
    }
    // Nothing the other thread tried changed the handle: same timeout, still connected,
    // not shut down, not frozen, and it moves data both ways.
    EXPECT_EQ(5, InetGetTimeout(h));
    EXPECT_TRUE(InetIsConnected(h));
    EXPECT_EQ(2, InetWrite(h, "ok", 2));
    char buf[8];
    EXPECT_EQ(2, RawRecvAll(peer, buf, 2, 5000));
    EXPECT_EQ(3, send(peer, "abc", 3, 0));
    EXPECT_EQ(3, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(0, InetDisconnect(h));
    closesocket(peer);
    closesocket(listener);
}

} // namespace
