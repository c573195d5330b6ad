/*
 * connection_race.cpp - the race of a blocking connect over every address of a name: one
 * attempt after another, each a non-blocking connect of its own socket, all waited on in one
 * select; the first to connect becomes the handle's socket.
 */
#include "connect/connection_race.h"

static int ErrorRank(int nError)
{
    if (nError == WSAECONNREFUSED)
        return 3;
    if (nError == WSAETIMEDOUT)
        return 1;
    return 2;
}

int MoreTellingError(int nBest, int nError)
{
    if (nError && (nBest == 0 || ErrorRank(nError) > ErrorRank(nBest)))
        return nError;
    return nBest;
}

/* Starts a non-blocking connect to the address; the socket, or INVALID_SOCKET with the
 * provider's error in *lpnError. *lpbDone when it connected at once. */
static SOCKET StartAttempt(const EndpointAddress *lpAddress, UINT nPort, DWORD dwLocalAddress,
                           UINT nLocalPort, int *lpnError, BOOL *lpbDone)
{
    *lpbDone = FALSE;
    INT family = EndpointFamily(lpAddress);
    SOCKET s = SockSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *lpnError = SockGetLastError();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    SOCKADDR_STORAGE remote;
    INT length =
        MakeEndpointSocketAddress(lpAddress, SockHtons(static_cast<u_short>(nPort)), &remote);
    if (SockIoctl(s, FIONBIO, &nonBlocking) == SOCKET_ERROR ||
        ((dwLocalAddress || nLocalPort) &&
         !BindLocalEndpoint(s, family, dwLocalAddress, nLocalPort))) {
        *lpnError = SockGetLastError();
        SockCloseSocketDirect(s);
        return INVALID_SOCKET;
    }
    if (SockConnect(s, reinterpret_cast<sockaddr *>(&remote), length) == 0) {
        *lpbDone = TRUE;
        return s;
    }
    *lpnError = SockGetLastError();
    if (*lpnError == WSAEWOULDBLOCK)
        return s;
    SockCloseSocketDirect(s);
    return INVALID_SOCKET;
}

SOCKET RaceConnections(const ConnectAddresses *lpAddresses, UINT nPort, UINT nSeconds,
                       DWORD dwLocalAddress, UINT nLocalPort, int *lpnWinner)
{
    const ConnectAddresses &addresses = *lpAddresses;
    SOCKET live[CONNECT_ADDRESSES_MAX];
    int liveIndex[CONNECT_ADDRESSES_MAX];
    int liveCount = 0, next = 0, bestError = 0;
    SOCKET winner = INVALID_SOCKET;
    DWORD limit = nSeconds * 1000;
    DWORD started = GetTickCount(), lastStart = started;
    auto noteError = [&bestError](int error) { bestError = MoreTellingError(bestError, error); };
    while (winner == INVALID_SOCKET) {
        DWORD now = GetTickCount();
        if (now - started >= limit)
            break;
        if (next < addresses.count && (liveCount == 0 || now - lastStart >= RACE_DELAY_MS)) {
            int error = 0;
            BOOL done = FALSE;
            SOCKET s = StartAttempt(&addresses.list[next], nPort, dwLocalAddress, nLocalPort,
                                    &error, &done);
            lastStart = now;
            if (s != INVALID_SOCKET && done) {
                winner = s;
                *lpnWinner = next;
            } else if (s != INVALID_SOCKET) {
                live[liveCount] = s;
                liveIndex[liveCount++] = next;
            } else {
                noteError(error);
            }
            next++;
            continue;
        }
        if (liveCount == 0)
            break;
        DWORD wait = limit - (now - started);
        if (next < addresses.count && RACE_DELAY_MS - (now - lastStart) < wait)
            wait = RACE_DELAY_MS - (now - lastStart);
        fd_set writable = {}, failed = {};
        for (int i = 0; i < liveCount; i++) {
            writable.fd_array[writable.fd_count++] = live[i];
            failed.fd_array[failed.fd_count++] = live[i];
        }
        timeval slice = {static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
        if (SockSelect(0, nullptr, &writable, &failed, &slice) == SOCKET_ERROR) {
            noteError(SockGetLastError());
            break;
        }
        for (int i = 0; i < liveCount && winner == INVALID_SOCKET;) {
            if (SockFdIsSet(live[i], &failed)) {
                int error = 0, length = sizeof(error);
                if (SockGetSockOpt(live[i], SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                                   &length) == SOCKET_ERROR ||
                    error == 0)
                    error = WSAECONNREFUSED;
                noteError(error);
                SockCloseSocketDirect(live[i]);
                live[i] = live[--liveCount];
                liveIndex[i] = liveIndex[liveCount];
                /* A failure starts the next attempt at once. */
                lastStart = started - RACE_DELAY_MS;
                continue;
            }
            if (SockFdIsSet(live[i], &writable)) {
                winner = live[i];
                *lpnWinner = liveIndex[i];
                live[i] = live[--liveCount];
                liveIndex[i] = liveIndex[liveCount];
                continue;
            }
            i++;
        }
    }
    for (int i = 0; i < liveCount; i++)
        SockCloseSocketDirect(live[i]);
    if (winner == INVALID_SOCKET) {
        if (bestError)
            SetProviderError(bestError);
        else
            SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
    }
    return winner;
}
