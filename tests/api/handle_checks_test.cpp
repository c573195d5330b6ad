// Every exported function that takes a handle, given one it must not use: an unknown
// handle, or another thread's handle. Each returns its failure value with the look-up's
// error and leaves its out-parameter alone; where any thread may call it, it answers the
// other thread as it answers the owner; and the owner's handle is untouched afterwards.
#include "library_fixture.h"
#include "listener_connection.h"
#include "security_info.h"
#include <string.h>

namespace {

// Who may call the function with a handle.
enum Caller {
    kOwnerOnly,   // another thread is refused with LN_ERROR_NOT_HANDLE_OWNER
    kAnyThread,   // another thread gets the owner's answer
    kAnyAccepter, // any thread may accept on a listener (the listening tests cover that)
    kAnyMover,    // any thread may move a handle to itself (the transfer tests cover that)
};

// What INVALID_SOCKET stands for.
enum InvalidSocket {
    kNoHandle,          // an unknown handle like any other
    kTheBlockingHandle, // the handle of the thread's blocking call, of which there is none
    kAnyWindow,         // every window of the thread: no handle at all
    kTheLocalHost,      // the local host, whose address is asked for: no handle at all
};

struct HandleCall {
    const char *name;
    INT failure; // the function's failure value
    Caller caller;
    INT answer; // kAnyThread: what any thread gets for an idle connected TCP handle
    InvalidSocket invalidSocket;
    INT (*call)(SOCKET h, DWORD *out); // out: the function's out-parameter, if it has one
};

VOID CALLBACK NoEvent(SOCKET, UINT, DWORD, DWORD) {}

INT AsInt(SOCKET s)
{
    return static_cast<INT>(s);
}

const INT kInvalid = AsInt(INVALID_SOCKET);

// The security information record stands for the out-parameter: *out is cleared when the
// call touched the record.
template <class Info> INT SecurityInfoCall(SOCKET h, DWORD *out)
{
    Info info, before;
    memset(&info, 0xCC, sizeof(info));
    info.dwSize = sizeof(info);
    before = info;
    BOOL result = GetSecurityInfo(h, &info);
    if (memcmp(&info, &before, sizeof(info)) != 0)
        *out = 0;
    return result;
}

const HandleCall kCalls[] = {
    {"InetRead", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) {
         char b[4];
         return InetRead(h, b, 4);
     }},
    {"InetReadEx", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) {
         char b[4];
         return InetReadEx(h, b, 4, 0, out, nullptr);
     }},
    {"InetWrite", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetWrite(h, "x", 1); }},
    {"InetWriteEx", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetWriteEx(h, "x", 1, 0, 0, 0); }},
    {"InetFlush", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetFlush(h); }},
    {"InetIsReadable", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) { return InetIsReadable(h, 0, out); }},
    {"InetIsWritable", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsWritable(h, 0); }},
    {"InetIsUrgent", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsUrgent(h); }},
    {"InetDisconnect", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetDisconnect(h); }},
    {"InetAbortConnection", INET_ERROR, kOwnerOnly, 0, kTheBlockingHandle,
     [](SOCKET h, DWORD *) { return InetAbortConnection(h); }},
    {"InetCancelBlockingCall", INET_ERROR, kAnyThread, 0, kTheBlockingHandle,
     [](SOCKET h, DWORD *) { return InetCancelBlockingCall(h); }},
    {"InetSetOption", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetSetOption(h, INET_OPTION_KEEPALIVE, TRUE); }},
    {"InetGetOption", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) {
         BOOL on = static_cast<BOOL>(*out);
         INT result = InetGetOption(h, INET_OPTION_KEEPALIVE, &on);
         *out = static_cast<DWORD>(on);
         return result;
     }},
    {"InetSetTimeout", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetSetTimeout(h, 1); }},
    {"InetGetTimeout", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetGetTimeout(h); }},
    {"InetShutdown", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetShutdown(h, INET_SHUTDOWN_WRITE); }},
    {"InetAttachThread", -1, kAnyMover, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetAttachThread(h, 0); }},
    {"InetGetStatus", INET_ERROR, kAnyThread, INET_STATUS_IDLE, kNoHandle,
     [](SOCKET h, DWORD *) { return InetGetStatus(h); }},
    {"InetIsConnected", FALSE, kAnyThread, TRUE, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsConnected(h); }},
    {"InetIsConnectionClosed", FALSE, kAnyThread, FALSE, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsConnectionClosed(h); }},
    {"InetIsListening", FALSE, kAnyThread, FALSE, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsListening(h); }},
    {"InetIsBlocking", FALSE, kAnyThread, FALSE, kNoHandle,
     [](SOCKET h, DWORD *) { return InetIsBlocking(h); }},
    {"InetFreezeEvents", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetFreezeEvents(h, TRUE); }},
    {"InetEnableEvents", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetEnableEvents(h, nullptr, 0); }},
    {"InetEnableEventsEx", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetEnableEventsEx(h, nullptr, 0, INET_EVENT_READ); }},
    {"InetDisableEvents", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetDisableEvents(h); }},
    {"InetRegisterEvent", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetRegisterEvent(h, INET_EVENT_TIMEOUT, NoEvent, 0); }},
    {"InetProcessEvents", FALSE, kOwnerOnly, 0, kAnyWindow,
     [](SOCKET h, DWORD *) { return InetProcessEvents(h, 0); }},
    {"InetReject", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return InetReject(h); }},
    {"InetAccept", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAccept(h, 1)); }},
    {"InetAcceptExA", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAcceptExA(h, 1, 0, nullptr)); }},
    {"InetAcceptExW", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAcceptExW(h, 1, 0, nullptr)); }},
    {"InetAsyncAccept", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAsyncAccept(h, 1, nullptr, 0)); }},
    {"InetAsyncAcceptExA", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAsyncAcceptExA(h, 1, 0, nullptr, nullptr, 0)); }},
    {"InetAsyncAcceptExW", kInvalid, kAnyAccepter, 0, kNoHandle,
     [](SOCKET h, DWORD *) { return AsInt(InetAsyncAcceptExW(h, 1, 0, nullptr, nullptr, 0)); }},
    // The address queries clear their outputs before the look-up: the port stands for them.
    {"InetGetLocalAddress", INET_ERROR, kOwnerOnly, 0, kTheLocalHost,
     [](SOCKET h, DWORD *) {
         UINT port = 0;
         return InetGetLocalAddress(h, nullptr, &port);
     }},
    {"InetGetPeerAddress", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *) {
         UINT port = 0;
         return InetGetPeerAddress(h, nullptr, &port);
     }},
    {"InetGetLocalAddressStringA", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) {
         char text[32] = "x";
         INT result = InetGetLocalAddressStringA(h, text, sizeof(text));
         if (strcmp(text, "x") != 0)
             *out = 0;
         return result;
     }},
    {"InetGetLocalAddressStringW", INET_ERROR, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) {
         WCHAR text[32] = L"x";
         INT result = InetGetLocalAddressStringW(h, text, 32);
         if (lstrcmpW(text, L"x") != 0)
             *out = 0;
         return result;
     }},
    {"InetGetSecurityInformationA", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) { return SecurityInfoCall<SECURITYINFOA>(h, out); }},
    {"InetGetSecurityInformationW", FALSE, kOwnerOnly, 0, kNoHandle,
     [](SOCKET h, DWORD *out) { return SecurityInfoCall<SECURITYINFOW>(h, out); }},
};

// The value an out-parameter holds before a call that must not fill it.
const DWORD kUntouched = 77;

struct HandleChecks : LibraryTest {};

TEST_F(HandleChecks, UnknownHandlesAreRefusedByEveryFunction)
{
    // A listener the calls must leave alone, a provider socket the library never made, and
    // a handle that was the library's until it was disconnected.
    SOCKET kept = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, kept);
    SOCKET raw = RawListen(nullptr);
    SOCKET released = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, released);
    ASSERT_EQ(0, InetDisconnect(released));
    const SOCKET unknown[] = {INVALID_SOCKET, 0, 0x7777, raw, released};
    for (const HandleCall &c : kCalls) {
        for (SOCKET h : unknown) {
            SCOPED_TRACE(testing::Message() << c.name << " " << h);
            DWORD expected = LN_ERROR_INVALID_HANDLE;
            if (h == INVALID_SOCKET &&
                (c.invalidSocket == kAnyWindow || c.invalidSocket == kTheLocalHost))
                continue;
            if (h == INVALID_SOCKET && c.invalidSocket == kTheBlockingHandle)
                expected = LN_ERROR_OPERATION_NOT_BLOCKING;
            DWORD out = kUntouched;
            InetSetLastError(0);
            EXPECT_EQ(c.failure, c.call(h, &out));
            EXPECT_EQ(expected, InetGetLastError());
            EXPECT_EQ(kUntouched, out);
        }
    }
    EXPECT_TRUE(InetIsListening(kept));
    EXPECT_EQ(INET_STATUS_LISTEN, InetGetStatus(kept));
    closesocket(raw);
}

TEST_F(HandleChecks, AnotherThreadsHandleIsRefusedOrAnsweredAndLeftAsItWas)
{
    SOCKET listener, peer;
    SOCKET h = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_NE(INVALID_SOCKET, peer);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    for (const HandleCall &c : kCalls) {
        if (c.caller == kAnyAccepter || c.caller == kAnyMover)
            continue;
        SCOPED_TRACE(c.name);
        DWORD out = kUntouched;
        INT result = 0;
        DWORD error = OnOtherThread([&]() -> DWORD {
            InetSetLastError(0);
            result = c.call(h, &out);
            return InetGetLastError();
        });
        if (c.caller == kOwnerOnly) {
            EXPECT_EQ(c.failure, result);
            EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, error);
            EXPECT_EQ(kUntouched, out);
        } else {
            EXPECT_EQ(c.answer, result);
        }
    }
    // The other thread changed nothing but what any thread may ask for, a cancel: the same
    // timeout, still connected, not shut down, not frozen; the owner's next wait ends
    // cancelled, only that one, and then data moves both ways.
    EXPECT_EQ(5, InetGetTimeout(h));
    EXPECT_TRUE(InetIsConnected(h));
    EXPECT_EQ(INET_ERROR, InetWrite(h, "no", 2));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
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
