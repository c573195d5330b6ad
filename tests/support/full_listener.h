// A loopback listener whose queue is full, so that a further connect to it never
// completes: the peer that never finishes the handshake, for connect timeouts.
#pragma once
#include <winsock2.h>
#include "test_support.h"

struct FullListener {
    SOCKET listener = INVALID_SOCKET;
    SOCKET queued[8];
    int count = 0;
    unsigned short port = 0;

    // Listens with the smallest backlog and queues connects nobody accepts until one is
    // left hanging; false if none hangs.
    bool Open()
    {
        RawStartup();
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = LoopbackAddress(0);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listener, 0);
        int len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        while (count < 8) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonBlocking = 1;
            ioctlsocket(s, FIONBIO, &nonBlocking);
            connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            queued[count++] = s;
            fd_set w;
            FD_ZERO(&w);
            FD_SET(s, &w);
            timeval tv = {0, 300000};
            if (select(0, nullptr, &w, nullptr, &tv) == 0)
                return true;
        }
        return false;
    }
    ~FullListener()
    {
        for (int i = 0; i < count; i++)
            closesocket(queued[i]);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
    }
};
