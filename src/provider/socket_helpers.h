/*
 * socket_helpers.h - small steps over the primitives that several parts take: select on one
 * socket, the names of a socket's ends, and an IPv4 socket address.
 */
#ifndef CORVNET_SOCKET_HELPERS_H
#define CORVNET_SOCKET_HELPERS_H

#include "core/internal.h"

/* Conditions SelectSocket waits for, and reports. */
#define SELECT_READ 0x1
#define SELECT_WRITE 0x2
#define SELECT_FAILED 0x4

/* select on the one socket for the conditions; lpLimit null waits without limit. Returns the
 * conditions that were reported (0 when the limit passed), or SOCKET_ERROR, with the
 * provider's error in *lpnError when one is asked for (else 0). */
int SelectSocket(SOCKET hSocket, DWORD dwConditions, const timeval *lpLimit, int *lpnError);

/* Sends all the bytes within dwMilliseconds, in non-blocking mode (the socket is left so):
 * each short send waits in select for room until the time is up. TRUE when all went out;
 * FALSE when the time passed or the provider failed, its error left unrecorded. For the
 * closing of a handle, where no wait may run without its deadline. */
BOOL SendWithin(SOCKET hSocket, const void *lpData, DWORD cbData, DWORD dwMilliseconds);

/* Asks the provider for the name of the socket's local end (or, with bPeer, its remote end)
 * and stores it in the record's address and port of that end. FALSE, with nothing stored,
 * when the provider cannot tell; its error is left for the caller to record or ignore. */
BOOL StoreSocketName(SOCKET hSocket, SocketRecord *record, BOOL bPeer);

/* An AF_INET socket address; both values in network order. */
inline sockaddr_in MakeSocketAddress(DWORD dwAddress, WORD wPort)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = wPort;
    address.sin_addr.s_addr = dwAddress;
    return address;
}

#endif
