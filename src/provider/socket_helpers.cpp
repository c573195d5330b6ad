/*
 * socket_helpers.cpp - select on one socket, a send with a deadline, the names of a
 * socket's ends.
 */
#include "provider/socket_helpers.h"
#include "provider/endpoint_text.h"

int SelectSocket(SOCKET hSocket, DWORD dwConditions, const timeval *lpLimit, int *lpnError)
{
    fd_set sets[3];
    // A condition not asked for keeps its null pointer, so select ignores that set.
    fd_set *chosen[3] = {};
    static const DWORD kConditions[3] = {SELECT_READ, SELECT_WRITE, SELECT_FAILED};
    for (int i = 0; i < 3; i++) {
        if (!(dwConditions & kConditions[i]))
            continue;
        // A Winsock fd_set is a count and an array, so these two writes make a complete set and
        // the remaining slots can stay uninitialized.
        sets[i].fd_count = 1;
        sets[i].fd_array[0] = hSocket;
        chosen[i] = &sets[i];
    }
    int result = SockSelect(0, chosen[0], chosen[1], chosen[2], lpLimit);
    if (lpnError)
        *lpnError = result == SOCKET_ERROR ? SockGetLastError() : 0;
    if (result == SOCKET_ERROR)
        return SOCKET_ERROR;
    int ready = 0;
    // select leaves in each set only the sockets that met its condition: asked for 0x5 with the
    // socket only readable, this returns 0x1. After a timeout the loop doesn't run.
    for (int i = 0; result > 0 && i < 3; i++)
        if (chosen[i] && SockFdIsSet(hSocket, chosen[i]))
            ready |= static_cast<int>(kConditions[i]);
    return ready;
}

BOOL SendWithin(SOCKET hSocket, const void *lpData, DWORD cbData, DWORD dwMilliseconds)
{
    u_long nonBlocking = 1;
    if (SockIoctl(hSocket, FIONBIO, &nonBlocking) == SOCKET_ERROR)
        return FALSE;
    const char *next = static_cast<const char *>(lpData);
    DWORD start = GetTickCount();
    while (cbData > 0) {
        int sent = SockSend(hSocket, next, static_cast<int>(cbData), 0);
        if (sent > 0) {
            next += sent;
            cbData -= static_cast<DWORD>(sent);
            continue;
        }
        DWORD spent = GetTickCount() - start;
        if (sent == 0 || SockGetLastError() != WSAEWOULDBLOCK || spent >= dwMilliseconds)
            return FALSE;
        DWORD left = dwMilliseconds - spent;
        timeval limit = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
        if (SelectSocket(hSocket, SELECT_WRITE, &limit, nullptr) == SOCKET_ERROR)
            return FALSE;
    }
    return TRUE;
}

BOOL StoreSocketName(SOCKET hSocket, SocketRecord *record, BOOL bPeer)
{
    SOCKADDR_STORAGE address = {};
    int length = sizeof(address);
    sockaddr *name = reinterpret_cast<sockaddr *>(&address);
    if ((bPeer ? SockGetPeerName(hSocket, name, &length)
               : SockGetSockName(hSocket, name, &length)) != 0)
        return FALSE;
    DWORD ipv4;
    WORD port;
    if (address.ss_family == AF_INET6) {
        /* An IPv6 socket of a dual-stack listener: an IPv4 peer comes v4-mapped. */
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        if (!IsV4MappedAddress(reinterpret_cast<const BYTE *>(&v6->sin6_addr)))
            return FALSE;
        CopyMemory(&ipv4, reinterpret_cast<const BYTE *>(&v6->sin6_addr) + 12, 4);
        port = v6->sin6_port;
    } else {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ipv4 = v4->sin_addr.s_addr;
        port = v4->sin_port;
    }
    if (bPeer) {
        record->remoteAddress = ipv4;
        record->remotePort = port;
    } else {
        record->localAddress = ipv4;
        record->localPort = port;
    }
    return TRUE;
}
