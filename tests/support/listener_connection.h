// A library TCP handle connected to a listener of the test's own: for tests that want the
// far end of a connection as a raw WS2_32 socket. Header-only, because it calls the
// library, which test_support itself does not link.
#pragma once
#include "test_support.h"
#include <corvnet.h>

// Makes a listener on 127.0.0.1 (*lpListener, its port in *lpPort when asked), connects a
// library handle to it with InetConnectA and a 5 s timeout, and accepts the far end into
// *lpPeer (INVALID_SOCKET when nothing came within 5 s, or the connect failed). Returns the
// handle, INVALID_SOCKET with the library's error when the connect failed. The library
// must be initialised on this thread; the caller closes the listener and the peer.
inline SOCKET ConnectToRawListener(SOCKET *lpListener, SOCKET *lpPeer,
                                   unsigned short *lpPort = nullptr)
{
    unsigned short port = 0;
    *lpListener = RawListen(&port);
    if (lpPort)
        *lpPort = port;
    SOCKET h = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
    *lpPeer = h == INVALID_SOCKET ? INVALID_SOCKET : RawAccept(*lpListener, 5000);
    return h;
}

// A library handle connected to a listener of the test's own, with the far end as a raw
// socket (peerEnd); the raw sockets are closed with the object.
struct RawPair {
    SOCKET listener = INVALID_SOCKET, peerEnd = INVALID_SOCKET, handle = INVALID_SOCKET;
    unsigned short port = 0;
    bool Open()
    {
        handle = ConnectToRawListener(&listener, &peerEnd, &port);
        return handle != INVALID_SOCKET && peerEnd != INVALID_SOCKET;
    }
    ~RawPair()
    {
        if (peerEnd != INVALID_SOCKET)
            closesocket(peerEnd);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
    }
};
